/*
 * Backs C++ allocation with malloc and free and implements TextLog, which formats each line on the
 * stack and appends it to one heap buffer that stays null-terminated.
 */
#include "runtime.h"

// Objects of these programs live on msvcrt's heap, like those of the
// MinGW-built plugin.
void* operator new(size_t size) { return malloc(size ? size : 1); }
void operator delete(void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }

// The compiler's marker that floating point is used; the C runtime would
// define it.
extern "C" int _fltused = 0;

void TextLog::add(const char* format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    int n = _vsnprintf(line, sizeof line - 2, format, args);
    va_end(args);
    // _vsnprintf returns a negative number when the line does not fit; it is then cut to 1022
    // characters, leaving the last two of the 1024 for the newline and terminator.
    if (n < 0 || static_cast<size_t>(n) > sizeof line - 2) n = static_cast<int>(sizeof line - 2);
    line[n] = '\n';
    line[n + 1] = '\0';
    size_t length = static_cast<size_t>(n) + 1;
    if (m_Size + length + 1 > m_Capacity) {
        size_t capacity = (m_Size + length + 1) * 2;
        char* grown = static_cast<char*>(malloc(capacity));
        // Without memory the new line is dropped and the earlier text stays.
        if (!grown) return;
        if (m_Text) memcpy(grown, m_Text, m_Size + 1);
        free(m_Text);
        m_Text = grown;
        m_Capacity = capacity;
    }
    memcpy(m_Text + m_Size, line, length + 1);
    m_Size += length;
}

void TextLog::addLogLine(const char* logName, const char* file, int32_t line, const char* text) {
    size_t n = text ? strlen(text) : 0;
    while (n > 0 && text[n - 1] == '\n') --n;
    const char* base = file ? strrchr(file, '/') : nullptr;
    add("log [%s] %s:%d %.*s", logName ? logName : "(null)", base ? base + 1 : (file ? file : "(null)"),
        static_cast<int>(line), static_cast<int>(n), text ? text : "");
}

// Keeps the buffer and its capacity for the next lines.
void TextLog::clear() {
    m_Size = 0;
    if (m_Text) m_Text[0] = '\0';
}
