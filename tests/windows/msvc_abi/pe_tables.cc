/*
 * Reads the headers, sections and name tables of 32-bit PE images to answer two questions about
 * imports. checkImports works on file bytes: it walks a plugin's import descriptors and looks each
 * name up in the DLL beside it or, failing that, through the Windows loader. importSlot works on a
 * module already mapped in memory and finds the pointer cell of one import. Both go through Image,
 * whose at() hides the difference between the two layouts, and both require valid() to pass before
 * they read any table.
 */
#include "pe_tables.h"

#include "runtime.h"

namespace {

// A PE image, either as the file holds it (sections at their file offsets)
// or as the loader mapped it (at their virtual addresses).
struct Image {
    const uint8_t* base = nullptr;
    size_t size = 0;   // 0 for a mapped image
    bool mapped = false;

    // Copied out with memcpy because table fields need not be aligned in the buffer.
    uint32_t u32(size_t offset) const {
        uint32_t v;
        memcpy(&v, base + offset, sizeof v);
        return v;
    }
    uint16_t u16(size_t offset) const {
        uint16_t v;
        memcpy(&v, base + offset, sizeof v);
        return v;
    }
    size_t headers() const { return u32(0x3C); }
    // Data directory entry index of the optional header (PE32): its RVA.
    uint32_t directory(int index) const { return u32(headers() + 24 + 96 + 8 * index); }

    // The address of an RVA, or null where it lies outside the file.
    const uint8_t* at(uint32_t rva) const {
        if (mapped) return base + rva;
        size_t nt = headers();
        unsigned sections = u16(nt + 6);
        // The section table follows the 4-byte signature, the 20-byte file header and an optional
        // header whose size is read at nt + 20.
        size_t table = nt + 24 + u16(nt + 20);
        for (unsigned i = 0; i < sections; ++i) {
            size_t h = table + 40 * i;
            uint32_t va = u32(h + 12), length = u32(h + 16), raw = u32(h + 20);
            // length is the size stored in the file, so an RVA in a section's zero-filled tail
            // gives null. With va 0x1000, length 0x200 and raw 0x400, RVA 0x1010 becomes offset
            // 0x410.
            if (rva >= va && rva < va + length && raw + (rva - va) < size) return base + raw + (rva - va);
        }
        return nullptr;
    }
    const char* text(uint32_t rva) const { return reinterpret_cast<const char*>(at(rva)); }
    uint32_t word(const uint8_t* p) const {
        uint32_t v;
        memcpy(&v, p, sizeof v);
        return v;
    }

    bool valid() const {
        if ((size && size < 0x40) || base[0] != 'M' || base[1] != 'Z') return false;
        size_t nt = headers();
        // The last 16 bytes are the first two data directories, exports and imports. A mapped
        // image has size 0 and skips both length checks.
        if (size && nt + 24 + 96 + 16 > size) return false;
        return u32(nt) == 0x00004550 && u16(nt + 24) == 0x10b;   // "PE\0\0", PE32
    }
};

// Owns a heap copy of the whole file. A failure to open or read it leaves base null, which
// loaded() tests before valid() touches the bytes.
struct FileImage : Image {
    explicit FileImage(const char* path) {
        FILE* f = fopen(path, "rb");
        if (!f) return;
        if (fseek(f, 0, 2) == 0) {
            long n = ftell(f);
            if (n > 0 && fseek(f, 0, 0) == 0) {
                auto* bytes = static_cast<uint8_t*>(malloc(static_cast<size_t>(n)));
                if (bytes && fread(bytes, 1, static_cast<size_t>(n), f) == static_cast<size_t>(n)) {
                    base = bytes;
                    size = static_cast<size_t>(n);
                } else {
                    free(bytes);
                }
            }
        }
        fclose(f);
    }
    ~FileImage() { free(const_cast<uint8_t*>(base)); }
    bool loaded() const { return base && valid(); }
};

// Searches the export name table from start to end; a function exported by ordinal alone is not
// found.
bool exports(const Image& image, const char* name) {
    const uint8_t* dir = image.at(image.directory(0));
    if (!dir) return false;
    uint32_t count = image.word(dir + 24);
    const uint8_t* names = image.at(image.word(dir + 32));
    for (uint32_t i = 0; names && i < count; ++i) {
        const char* exported = image.text(image.word(names + 4 * i));
        if (exported && strcmp(exported, name) == 0) return true;
    }
    return false;
}

void append(char* report, size_t size, const char* format, const char* a, const char* b) {
    size_t used = strlen(report);
    // A message goes in whole or not at all. The format's own %s characters are counted too, so
    // the test errs towards leaving it out.
    if (used + strlen(format) + strlen(a) + strlen(b) + 1 < size) sprintf(report + used, format, a, b);
}

} // namespace

int checkImports(const char* folder, const char* file, char* report, size_t size) {
    report[0] = '\0';
    char path[600];
    strcpy(path, folder);
    strcat(path, file);
    FileImage image(path);
    if (!image.loaded()) {
        append(report, size, "cannot read %s%s as a 32-bit PE file", path, "");
        return -1;
    }
    int checked = 0;
    // Kept apart from report, which may have had no room for the message.
    bool missing = false;
    const uint8_t* descriptor = image.at(image.directory(1));
    for (; descriptor && image.word(descriptor + 12); descriptor += 20) {
        const char* dll = image.text(image.word(descriptor + 12));
        // Where the lookup table RVA is zero, the address table at +16 supplies the name entries,
        // which it still holds in an unloaded file.
        uint32_t lookup = image.word(descriptor) ? image.word(descriptor) : image.word(descriptor + 16);
        strcpy(path, folder);
        strcat(path, dll);
        FileImage beside(path);
        // A file beside the plugin that does not load as PE32 counts as absent, so Windows is
        // asked for that DLL too.
        void* system = beside.loaded() ? nullptr : LoadLibraryExA(dll, nullptr, 0);
        if (!beside.loaded() && !system) {
            append(report, size, "%s: not beside the plugin, not in Windows%s\n", dll, "");
            missing = true;
            continue;
        }
        for (const uint8_t* thunk = image.at(lookup); thunk && image.word(thunk); thunk += 4) {
            uint32_t entry = image.word(thunk);
            if (entry & 0x80000000u) continue;   // by ordinal: no name to check
            // Skips the 2-byte hint stored ahead of the name.
            const char* name = image.text(entry + 2);
            bool found = beside.loaded() ? exports(beside, name) : GetProcAddress(system, name) != nullptr;
            if (!found) {
                append(report, size, "%s does not export %s\n", dll, name);
                missing = true;
            }
            ++checked;
        }
    }
    return missing ? -1 : checked;
}

void** importSlot(void* module, const char* dll, const char* name) {
    Image image;
    image.base = static_cast<const uint8_t*>(module);
    image.mapped = true;
    if (!image.valid()) return nullptr;
    for (const uint8_t* d = image.at(image.directory(1)); image.word(d + 12); d += 20) {
        // Loading overwrote the address table with function pointers, so names can come only from
        // the lookup table; a descriptor without one is skipped. DLL names compare without regard
        // to case, function names exactly.
        if (_stricmp(image.text(image.word(d + 12)), dll) != 0 || !image.word(d)) continue;
        const uint8_t* names = image.at(image.word(d));
        auto* slots = reinterpret_cast<void**>(const_cast<uint8_t*>(image.at(image.word(d + 16))));
        for (int i = 0; image.word(names + 4 * i); ++i) {
            uint32_t entry = image.word(names + 4 * i);
            // The two tables run in parallel: a match at i = 2 returns the third slot.
            if (!(entry & 0x80000000u) && strcmp(image.text(entry + 2), name) == 0) return slots + i;
        }
    }
    return nullptr;
}
