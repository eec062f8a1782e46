// What the MSVC-ABI test programs take from Windows: a few functions of
// kernel32.dll and msvcrt.dll, declared by hand (there is no SDK here), and
// operator new/delete on msvcrt's heap (runtime.cc).
#ifndef MSVC_ABI_RUNTIME_H
#define MSVC_ABI_RUNTIME_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#define WINAPI __stdcall
#define DLLIMPORT extern "C" __declspec(dllimport)

DLLIMPORT void* WINAPI LoadLibraryExA(const char* name, void* file, uint32_t flags);
DLLIMPORT void* WINAPI GetModuleHandleA(const char* name);
DLLIMPORT uint32_t WINAPI GetModuleFileNameA(void* module, char* path, uint32_t size);
DLLIMPORT void* WINAPI GetProcAddress(void* module, const char* name);
DLLIMPORT int WINAPI VirtualProtect(void* address, size_t size, uint32_t protect, uint32_t* old);
DLLIMPORT void* WINAPI AddVectoredExceptionHandler(uint32_t first, long(WINAPI* handler)(void*));
DLLIMPORT void WINAPI ExitProcess(uint32_t code);
DLLIMPORT uint32_t WINAPI GetTickCount();

constexpr uint32_t kLoadWithAlteredSearchPath = 0x8;
constexpr uint32_t kPageReadWrite = 0x04;

struct FILE;
DLLIMPORT void* malloc(size_t size);
DLLIMPORT void free(void* p);
DLLIMPORT int printf(const char* format, ...);
DLLIMPORT int sprintf(char* out, const char* format, ...);
DLLIMPORT int _vsnprintf(char* out, size_t size, const char* format, va_list args);
DLLIMPORT int fflush(FILE* file);
DLLIMPORT FILE* fopen(const char* path, const char* mode);
DLLIMPORT size_t fread(void* out, size_t size, size_t count, FILE* file);
DLLIMPORT int fseek(FILE* file, long offset, int origin);
DLLIMPORT long ftell(FILE* file);
DLLIMPORT int fclose(FILE* file);
DLLIMPORT int strcmp(const char* a, const char* b);
DLLIMPORT int _stricmp(const char* a, const char* b);
DLLIMPORT size_t strlen(const char* s);
DLLIMPORT char* strcpy(char* out, const char* in);
DLLIMPORT char* strcat(char* out, const char* in);
DLLIMPORT char* strstr(const char* text, const char* part);
DLLIMPORT char* strrchr(const char* text, int c);
DLLIMPORT void* memset(void* out, int c, size_t n);
DLLIMPORT void* memcpy(void* out, const void* in, size_t n);

// Lines of text appended to one growing buffer: the record a test program
// keeps of what was done to it.
class TextLog {
public:
    void add(const char* format, ...);
    // One PluginLog line as "log [name] file:line text", the file without
    // its folders and the text without trailing newlines.
    void addLogLine(const char* logName, const char* file, int32_t line, const char* text);
    const char* text() const { return m_Text ? m_Text : ""; }
    void clear();

private:
    char* m_Text = nullptr;
    size_t m_Size = 0;
    size_t m_Capacity = 0;
};

#endif // MSVC_ABI_RUNTIME_H
