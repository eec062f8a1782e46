// The codecs on Windows: the Windows Imaging Component, which every Windows
// has (Debian has no Windows builds of libpng or libjpeg). The decoder's
// rows are fetched in strips and fed to the same box reduction as on Linux;
// PNG is written by WIC's own encoder, so nothing but Windows is needed.
#include "picture_codec.h"

#include <windows.h>
#include <wincodec.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <io.h>
#include <sys/stat.h>

namespace awimg {
namespace codec {
namespace {

// Owns one COM interface pointer.
template <class T>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    ~ComPtr() {
        if (m_P) m_P->Release();
    }
    T* get() const { return m_P; }
    T* operator->() const { return m_P; }
    // Hands the slot to a COM call that stores an owned reference in it. An earlier pointer is not
    // released, so a ComPtr is to be filled once.
    T** put() { return &m_P; }
    void** putVoid() { return reinterpret_cast<void**>(&m_P); }

private:
    T* m_P = nullptr;
};

// COM on the calling thread for one decode or encode. A thread the host has
// already made single-threaded stays so; WIC works in either.
class ComScope {
public:
    ComScope() : m_Result(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
    // A successful CoInitializeEx, including S_FALSE on a thread already initialised, must be
    // balanced by one CoUninitialize. RPC_E_CHANGED_MODE is a failure code, so then there is
    // nothing to undo.
    ~ComScope() {
        if (SUCCEEDED(m_Result)) CoUninitialize();
    }
    // RPC_E_CHANGED_MODE means COM already runs on this thread in the other mode, which is good
    // enough here.
    bool usable() const { return SUCCEEDED(m_Result) || m_Result == RPC_E_CHANGED_MODE; }

private:
    HRESULT m_Result;
};

// "what failed (0x80070003: The system cannot find the path specified.)"
std::string failure(const char* what, HRESULT hr) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(hr));
    std::string text = std::string(what) + " (" + code;
    char* message = nullptr;
    // The system allocates the text, hence LocalFree. If it has none for this code, the result is
    // just the phrase and the number. The trailing line break is trimmed so that the closing
    // bracket follows directly.
    if (FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, DWORD(hr), 0, reinterpret_cast<char*>(&message), 0, nullptr) &&
        message) {
        std::string m = message;
        while (!m.empty() && (m.back() == '\n' || m.back() == '\r' || m.back() == ' ')) m.pop_back();
        if (!m.empty()) text += ": " + m;
        LocalFree(message);
    }
    return text + ")";
}

// Why a decode failed, as image_io.cc words it: running out of memory is
// not a broken file (WIC may hold a whole picture while it hands out rows).
std::string decodeFailure(const char* what, HRESULT hr) {
    return hr == E_OUTOFMEMORY ? "out of memory" : failure(what, hr);
}

// File names arrive in UTF-8; Windows wants UTF-16. Empty when invalid.
std::wstring widen(const std::string& utf8) {
    if (utf8.empty()) return std::wstring();
    // This call only measures. The length is passed explicitly, so n counts no terminator: a name
    // of 6 bytes, one two-byte letter and ".png", gives n = 5.
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), int(utf8.size()), nullptr, 0);
    if (n <= 0) return std::wstring();
    std::wstring wide(std::size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), int(utf8.size()), &wide[0], n);
    return wide;
}

bool makeFactory(ComPtr<IWICImagingFactory>* factory, std::string* reason) {
    const HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                        IID_IWICImagingFactory, factory->putVoid());
    if (FAILED(hr)) *reason = failure("the Windows Imaging Component is not available", hr);
    return SUCCEEDED(hr);
}

bool openDecoder(IWICImagingFactory* factory, const Job& job, ComPtr<IWICBitmapDecoder>* decoder,
                 std::string* reason) {
    HRESULT hr;
    ComPtr<IWICStream> stream;
    if (job.file) {
        // The file image_io.cc opened and checked, not the name again: the
        // bytes decoded are the bytes weighed.
        const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(job.file)));
        hr = factory->CreateDecoderFromFileHandle(reinterpret_cast<ULONG_PTR>(handle), nullptr,
                                                  WICDecodeMetadataCacheOnDemand, decoder->put());
    } else {
        // The stream refers to job.data without copying it, so the bytes must stay valid until
        // decoding ends. The local stream pointer may go at return because the decoder keeps its
        // own reference.
        hr = factory->CreateStream(stream.put());
        if (SUCCEEDED(hr)) hr = stream->InitializeFromMemory(const_cast<BYTE*>(job.data), DWORD(job.size));
        if (SUCCEEDED(hr))
            hr = factory->CreateDecoderFromStream(stream.get(), nullptr, WICDecodeMetadataCacheOnDemand,
                                                  decoder->put());
    }
    if (FAILED(hr)) {
        *reason = decodeFailure("not decodable", hr);
        return false;
    }
    // WIC picks a decoder from the content itself. The job was prepared for job.format, so a
    // decoder for another container is refused.
    GUID container;
    const GUID& expected = job.format == Format::Png ? GUID_ContainerFormatPng : GUID_ContainerFormatJpeg;
    if (FAILED((*decoder)->GetContainerFormat(&container)) || !IsEqualGUID(container, expected)) {
        *reason = "decoded as another format";
        return false;
    }
    return true;
}

} // namespace

bool decode(const Job& job, Image* out, std::string* reason) {
    // Declared before the COM pointers so that it is destroyed after them: they must be released
    // before CoUninitialize shuts COM down on the thread.
    ComScope com;
    if (!com.usable()) {
        *reason = "COM is not available on this thread";
        return false;
    }
    ComPtr<IWICImagingFactory> factory;
    ComPtr<IWICBitmapDecoder> decoder;
    ComPtr<IWICBitmapFrameDecode> frame;
    ComPtr<IWICFormatConverter> converter;
    if (!makeFactory(&factory, reason) || !openDecoder(factory.get(), job, &decoder, reason)) return false;
    HRESULT hr = decoder->GetFrame(0, frame.put());
    UINT width = 0, height = 0;
    if (SUCCEEDED(hr)) hr = frame->GetSize(&width, &height);
    if (FAILED(hr)) {
        *reason = decodeFailure("no picture in the file", hr);
        return false;
    }
    // The buffers below are sized from the decoder's width and the reducer from the job's, so the
    // two must agree.
    if (int(width) != job.width || int(height) != job.height) {
        *reason = "header changed while reading";
        return false;
    }
    // RGBA is requested for both formats and both channel counts; sources without alpha come out
    // opaque. Initialize only sets the conversion up. Pixels are pulled by CopyPixels, so damaged
    // data can first surface there.
    hr = factory->CreateFormatConverter(converter.put());
    if (SUCCEEDED(hr))
        hr = converter->Initialize(frame.get(), GUID_WICPixelFormat32bppRGBA, WICBitmapDitherTypeNone, nullptr, 0.0,
                                   WICBitmapPaletteTypeCustom);
    if (FAILED(hr)) {
        *reason = failure("unsupported pixel format", hr);
        return false;
    }

    // The whole factor goes to the box: no scaled decoding is asked of the codec, so rows arrive
    // at full width.
    RowReducer reducer(job.width, job.height, job.channels, job.factor, out);
    const UINT stride = width * 4;
    // About 1 MiB per strip: 1000 pixels make 4000-byte rows, so 262 of them. A row longer than 1
    // MiB would give 0, and the loop would not advance without the lower bound of 1.
    const int strip = std::max(1, std::min(job.height, int((1u << 20) / stride)));
    std::vector<uint8_t> rgba(std::size_t(stride) * strip), rgb(std::size_t(width) * 3);
    for (int y0 = 0; y0 < job.height; y0 += strip) {
        // The last strip may be shorter: 600 rows in strips of 262 come as 262, 262 and 76.
        const int rows = std::min(strip, job.height - y0);
        const WICRect rect = {0, y0, int(width), rows};
        hr = converter->CopyPixels(&rect, stride, stride * UINT(rows), rgba.data());
        if (FAILED(hr)) {
            *reason = decodeFailure("bad data", hr);
            return false;
        }
        for (int r = 0; r < rows; ++r) {
            const uint8_t* src = rgba.data() + std::size_t(stride) * r;
            if (job.channels == 4) {
                reducer.add(src);
                continue;
            }
            // Leaves out the alpha byte of each pixel, since the reducer expects rows of width x
            // channels bytes.
            for (UINT x = 0; x < width; ++x) std::memcpy(&rgb[x * 3], src + x * 4, 3);
            reducer.add(rgb.data());
        }
    }
    // Success needs both: the reducer has seen its full count of rows, and the buffer has the size
    // recorded in out.
    return reducer.complete() && out->pixels.size() == std::size_t(out->width) * out->height * out->channels;
}

std::FILE* openForReading(const std::string& path, uint64_t* size, std::string* reason) {
    const std::wstring wide = widen(path);
    if (wide.empty()) {
        *reason = "file name is not valid UTF-8";
        return nullptr;
    }
    errno = 0;
    std::FILE* f = _wfopen(wide.c_str(), L"rb");
    if (!f) {
        *reason = errno == ENOENT ? "no such file" : std::strerror(errno);
        return nullptr;
    }
    // The 64-bit variant is used so that a file of several GiB reports its real length and not a
    // wrapped one.
    struct _stati64 st;
    if (_fstati64(_fileno(f), &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) {
        *reason = "not a regular file";
        std::fclose(f);
        return nullptr;
    }
    *size = uint64_t(st.st_size);
    return f;
}

bool encodePng(const std::string& path, const uint8_t* pixels, int width, int height, int channels,
               std::size_t stride, std::string* reason) {
    ComScope com;
    const std::wstring wide = widen(path);
    if (!com.usable() || wide.empty()) {
        *reason = wide.empty() ? "file name is not valid UTF-8" : "COM is not available on this thread";
        return false;
    }
    ComPtr<IWICImagingFactory> factory;
    ComPtr<IWICStream> stream;
    ComPtr<IWICBitmapEncoder> encoder;
    ComPtr<IWICBitmapFrameEncode> frame;
    ComPtr<IPropertyBag2> options;
    if (!makeFactory(&factory, reason)) return false;
    HRESULT hr = factory->CreateStream(stream.put());
    if (SUCCEEDED(hr)) hr = stream->InitializeFromFilename(wide.c_str(), GENERIC_WRITE);
    if (FAILED(hr)) {
        *reason = failure("cannot create the file", hr);
        return false;
    }
    // WIC's PNG encoder takes blue first; the rows are swapped on the way.
    const WICPixelFormatGUID wanted = channels == 4 ? GUID_WICPixelFormat32bppBGRA : GUID_WICPixelFormat24bppBGR;
    // Passed in and out: SetPixelFormat replaces it with the closest format the encoder supports.
    // If that differs from wanted, the rows prepared below would be misread, so it counts as an
    // error.
    WICPixelFormatGUID format = wanted;
    // From here each step runs only if the one before succeeded, so hr keeps the first failure for
    // the message at the end.
    hr = factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, encoder.put());
    if (SUCCEEDED(hr)) hr = encoder->Initialize(stream.get(), WICBitmapEncoderNoCache);
    if (SUCCEEDED(hr)) hr = encoder->CreateNewFrame(frame.put(), options.put());
    if (SUCCEEDED(hr)) hr = frame->Initialize(options.get());
    if (SUCCEEDED(hr)) hr = frame->SetSize(UINT(width), UINT(height));
    if (SUCCEEDED(hr)) hr = frame->SetPixelFormat(&format);
    if (SUCCEEDED(hr) && !IsEqualGUID(format, wanted)) hr = WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT;
    const std::size_t rowBytes = std::size_t(width) * channels;
    // 1000 pixels of 3 bytes make 3000-byte rows and strips of 349; a height of 1000 is then
    // written as 349, 349 and 302 rows.
    const int strip = std::max(1, std::min(height, int((std::size_t(1) << 20) / rowBytes)));
    std::vector<uint8_t> swapped(rowBytes * strip);
    for (int y0 = 0; y0 < height && SUCCEEDED(hr); y0 += strip) {
        const int rows = std::min(strip, height - y0);
        for (int r = 0; r < rows; ++r) {
            // Source rows lie stride bytes apart, while those in swapped are packed; WritePixels
            // is given the packed length.
            const uint8_t* src = pixels + stride * std::size_t(y0 + r);
            uint8_t* dst = swapped.data() + rowBytes * r;
            for (int x = 0; x < width; ++x, src += channels, dst += channels) {
                dst[0] = src[2];
                dst[1] = src[1];
                dst[2] = src[0];
                if (channels == 4) dst[3] = src[3];
            }
        }
        hr = frame->WritePixels(UINT(rows), UINT(rowBytes), UINT(rowBytes * rows), swapped.data());
    }
    // The frame has to be committed before its encoder, and the file is complete only after both.
    if (SUCCEEDED(hr)) hr = frame->Commit();
    if (SUCCEEDED(hr)) hr = encoder->Commit();
    if (FAILED(hr)) *reason = failure("write failed", hr);
    return SUCCEEDED(hr);
}

} // namespace codec
} // namespace awimg
