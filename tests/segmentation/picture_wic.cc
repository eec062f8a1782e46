// The test picture through the Windows Imaging Component (Windows, also
// under Wine): decoded and converted to 24-bit RGB. COM is loaded only when
// a picture is read: linked at start-up, ole32 and the imaging DLLs bring
// user32 and a window-system thread into every test process, and Wine can
// crash ending a process while that thread is being torn down.
#include <windows.h>
#include <wincodec.h>

#include "test_support.h"

namespace awseg::test {

namespace {

// Releases a COM interface at the end of its scope.
template <class T>
struct Com {
    T* p = nullptr;
    ~Com() {
        if (p)
            p->Release();
    }
    T** out() { return &p; }
    T* operator->() const { return p; }
};

std::wstring widen(const std::string& s) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
    std::wstring w(n > 0 ? std::size_t(n) : 1, L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, &w[0], n);
    return w;
}

// The three COM functions used, from ole32.dll loaded on first use.
struct ComApi {
    HRESULT(WINAPI* initialize)(LPVOID, DWORD) = nullptr;
    void(WINAPI* uninitialize)() = nullptr;
    HRESULT(WINAPI* create)(REFCLSID, LPUNKNOWN, DWORD, REFIID, LPVOID*) = nullptr;
};

const ComApi* comApi() {
    static const ComApi api = [] {
        ComApi a;
        if (HMODULE ole = LoadLibraryW(L"ole32.dll")) {
            a.initialize = reinterpret_cast<decltype(a.initialize)>(
                reinterpret_cast<void*>(GetProcAddress(ole, "CoInitializeEx")));
            a.uninitialize = reinterpret_cast<decltype(a.uninitialize)>(
                reinterpret_cast<void*>(GetProcAddress(ole, "CoUninitialize")));
            a.create = reinterpret_cast<decltype(a.create)>(
                reinterpret_cast<void*>(GetProcAddress(ole, "CoCreateInstance")));
        }
        return a;
    }();
    return api.initialize && api.uninitialize && api.create ? &api : nullptr;
}

bool failed(HRESULT hr, const std::string& path, const char* step, std::string* error) {
    if (SUCCEEDED(hr))
        return false;
    *error = path + ": " + step + " failed (HRESULT " + std::to_string(unsigned(hr)) + ")";
    return true;
}

} // namespace

bool readPng(const std::string& path, Picture* out, std::string* error) {
    const ComApi* com = comApi();
    if (!com) {
        *error = path + ": ole32.dll or its COM functions are missing";
        return false;
    }
    const HRESULT init = com->initialize(nullptr, COINIT_MULTITHREADED);
    const bool uninit = SUCCEEDED(init);
    bool ok = false;
    {
        Com<IWICImagingFactory> factory;
        Com<IWICBitmapDecoder> decoder;
        Com<IWICBitmapFrameDecode> frame;
        Com<IWICFormatConverter> converter;
        UINT w = 0, h = 0;
        const std::wstring wide = widen(path);
        if (!failed(com->create(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                     reinterpret_cast<void**>(factory.out())),
                    path, "creating the imaging factory", error) &&
            !failed(factory->CreateDecoderFromFilename(wide.c_str(), nullptr, GENERIC_READ,
                                                       WICDecodeMetadataCacheOnDemand, decoder.out()),
                    path, "opening (run scripts/fetch-assets.sh)", error) &&
            !failed(decoder->GetFrame(0, frame.out()), path, "reading the first frame", error) &&
            !failed(factory->CreateFormatConverter(converter.out()), path, "creating a converter", error) &&
            !failed(converter->Initialize(frame.p, GUID_WICPixelFormat24bppRGB, WICBitmapDitherTypeNone, nullptr, 0.0,
                                          WICBitmapPaletteTypeCustom),
                    path, "converting to RGB", error) &&
            !failed(converter->GetSize(&w, &h), path, "reading the size", error)) {
            out->width = int(w);
            out->height = int(h);
            out->rgb.resize(std::size_t(w) * h * 3);
            ok = !failed(converter->CopyPixels(nullptr, w * 3, UINT(out->rgb.size()), out->rgb.data()), path,
                         "copying the pixels", error);
        }
    }
    if (uninit)
        com->uninitialize();
    return ok;
}

} // namespace awseg::test
