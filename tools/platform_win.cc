#include "platform.h"

#include "pacing.h"
#include "text.h"

#include <windows.h>

#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <random>
#include <thread>

namespace avhost {
namespace {

std::atomic<bool> g_Interrupted{false};
int g_FifoWaitSeconds = 10;
int g_StreamFd = 1;

// Video goes through standard input and output as bytes: the C runtime's
// text mode would turn every 0x0A of a frame into 0x0D 0x0A.
const bool g_BinaryStdio = [] {
    _setmode(0, _O_BINARY);
    _setmode(1, _O_BINARY);
    return true;
}();

// errno for the last failed call of the Windows API, so callers report it as
// they report the C runtime's failures.
void setErrnoFromLastError() {
    switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH: errno = ENOENT; break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: errno = EACCES; break;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS: errno = EEXIST; break;
    case ERROR_DIR_NOT_EMPTY: errno = ENOTEMPTY; break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: errno = ENOSPC; break;
    case ERROR_NOT_SAME_DEVICE: errno = EXDEV; break;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: errno = ENOMEM; break;
    default: errno = EIO; break;
    }
}

// Paths are UTF-8 inside avhost; Windows takes them as UTF-16 (its "W"
// functions), so any name works, not only those of the ANSI code page.
std::wstring widen(const std::string& s) {
    if (s.empty()) return std::wstring();
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), int(s.size()), nullptr, 0);
    if (n <= 0) return std::wstring();
    std::wstring w(std::size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), int(s.size()), &w[0], n);
    return w;
}

std::string narrow(const wchar_t* w, std::size_t length) {
    if (length == 0) return std::string();
    const int n = WideCharToMultiByte(CP_UTF8, 0, w, int(length), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::string();
    std::string s(std::size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, int(length), &s[0], n, nullptr, nullptr);
    return s;
}

bool isNamedPipePath(const std::string& path) {
    return path.size() > 9 && (path.compare(0, 9, "\\\\.\\pipe\\") == 0 || path.compare(0, 9, "//./pipe/") == 0);
}

// The file's volume and index: one file has one, whatever the path.
bool fileIdentity(const std::string& path, BY_HANDLE_FILE_INFORMATION* info) {
    // Opening a pipe would connect to it and take the instance its program
    // offers for the run.
    if (isNamedPipePath(path)) return false;
    // Backup semantics open folders too; no access right is asked for.
    HANDLE h = CreateFileW(widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const bool ok = GetFileInformationByHandle(h, info) != 0;
    CloseHandle(h);
    return ok;
}

// The absolute form of path, ".." applied to the names as written.
std::wstring absoluteOf(const std::string& path) {
    const std::wstring wide = widen(path);
    const DWORD n = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (n == 0) return std::wstring();
    std::wstring full(n, L'\0');
    const DWORD written = GetFullPathNameW(wide.c_str(), n, &full[0], nullptr);
    full.resize(written < n ? written : 0);
    return full;
}

std::wstring fullPath(const std::string& path) {
    std::wstring full = absoluteOf(path);
    if (full.empty()) full = widen(path);
    for (wchar_t& c : full) c = c == L'/' ? L'\\' : wchar_t(towlower(c));
    return full;
}

// The XXXXXX at the end of *pattern made into six random letters and digits.
void fillUnique(std::string* pattern, std::mt19937* random) {
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    const std::size_t at = pattern->size() - 6;
    for (std::size_t i = at; i < pattern->size(); ++i) (*pattern)[i] = kChars[(*random)() % 36];
}

std::mt19937 seededRandom() {
    return std::mt19937(unsigned(GetCurrentProcessId()) * 2654435761u ^
                        unsigned(std::chrono::steady_clock::now().time_since_epoch().count()));
}

constexpr int kUniqueTries = 100;

// Connects to the named pipe path for access, waiting up to the FIFO wait
// for its server to offer an instance; a C runtime descriptor, or -1.
int connectPipe(const std::string& path, DWORD access, int flags) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(g_FifoWaitSeconds);
    for (;;) {
        HANDLE h = CreateFileW(widen(path).c_str(), access, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            const int fd = _open_osfhandle(intptr_t(h), flags | _O_BINARY);
            if (fd < 0) CloseHandle(h);
            return fd;
        }
        const DWORD error = GetLastError();
        if (error != ERROR_PIPE_BUSY && error != ERROR_FILE_NOT_FOUND) return -1;
        if (std::chrono::steady_clock::now() >= until || !sleepUnlessInterrupted(0.02)) return -1;
    }
}

BOOL WINAPI onConsoleControl(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
        g_Interrupted = true;
        return TRUE; // handled: the run stops after the current frame
    default: return FALSE;
    }
}

} // namespace

std::string executableDir() {
    wchar_t exe[MAX_PATH * 4];
    const DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH * 4);
    if (n == 0 || n >= MAX_PATH * 4) return std::string();
    std::string dir = narrow(exe, n);
    dir.erase(dir.find_last_of(kPathSeparators) + 1);
    return dir;
}

PathKind pathKind(const std::string& path) {
    // A pipe's name is never a file's; opening it waits for its server.
    if (isNamedPipePath(path)) return PathKind::Fifo;
    const std::wstring wide = widen(path);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return PathKind::Missing;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return PathKind::Folder;
    HANDLE h = CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return PathKind::File;
    const DWORD type = GetFileType(h);
    CloseHandle(h);
    if (type == FILE_TYPE_DISK) return PathKind::File;
    if (type == FILE_TYPE_CHAR) return PathKind::Device;
    if (type == FILE_TYPE_PIPE) return PathKind::Fifo;
    return PathKind::Other;
}

bool isCameraDevice(const std::string&) { return false; } // avhost.exe reads no cameras

bool samePlace(const std::string& a, const std::string& b) {
    BY_HANDLE_FILE_INFORMATION ia, ib;
    if (fileIdentity(a, &ia) && fileIdentity(b, &ib))
        return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber && ia.nFileIndexHigh == ib.nFileIndexHigh &&
               ia.nFileIndexLow == ib.nFileIndexLow;
    // Windows' own file names ignore case.
    return fullPath(a) == fullPath(b);
}

bool resolveOutputPath(const std::string& given, std::string* place, Failure* failure) {
    // Windows applies ".." to the names as written, as its own programs do.
    const std::wstring wide = absoluteOf(given);
    if (wide.empty()) {
        setErrnoFromLastError();
        *failure = badInput(systemFailure(given).message);
        return false;
    }
    std::string full = narrow(wide.data(), wide.size());
    while (full.size() > 3 && isPathSeparator(full.back())) full.pop_back();
    for (std::size_t cut = full.find_last_of(kPathSeparators); cut != std::string::npos && cut > 2;
         cut = full.find_last_of(kPathSeparators, cut - 1)) {
        const std::string lead = full.substr(0, cut);
        const PathKind kind = pathKind(lead);
        if (kind == PathKind::Missing) continue;
        if (kind != PathKind::Folder) {
            *failure = badInput(shown(given) + ": " + shown(lead) + " is not a folder; name an output in a folder");
            return false;
        }
        break;
    }
    *place = full;
    return true;
}

bool isReadable(const std::string& path) { return _waccess(widen(path).c_str(), 4) == 0; }
bool makeFolder(const std::string& path) { return _wmkdir(widen(path).c_str()) == 0; }
bool removeFolder(const std::string& path) { return _wrmdir(widen(path).c_str()) == 0; }
bool removeFile(const std::string& path) { return _wunlink(widen(path).c_str()) == 0; }

std::FILE* openFile(const std::string& path, const char* mode) {
    return _wfopen(widen(path).c_str(), widen(mode).c_str());
}

std::vector<std::string> utf8Arguments(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.push_back(narrow(argv[i], std::wcslen(argv[i])));
    return args;
}

bool replaceFile(const std::string& from, const std::string& to) {
    // rename() of the C runtime refuses to replace a file that is there.
    if (MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    setErrnoFromLastError();
    return false;
}

int createUniqueFile(std::string* pattern) {
    std::mt19937 random = seededRandom();
    for (int i = 0; i < kUniqueTries; ++i) {
        fillUnique(pattern, &random);
        const int fd = _wopen(widen(*pattern).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                              _S_IREAD | _S_IWRITE);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

bool createUniqueFolder(std::string* pattern) {
    std::mt19937 random = seededRandom();
    for (int i = 0; i < kUniqueTries; ++i) {
        fillUnique(pattern, &random);
        if (_wmkdir(widen(*pattern).c_str()) == 0) return true;
        if (errno != EEXIST) return false;
    }
    return false;
}

bool syncFile(int fd) {
    HANDLE h = HANDLE(_get_osfhandle(fd));
    if (h == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return false;
    }
    if (GetFileType(h) != FILE_TYPE_DISK || FlushFileBuffers(h)) return true;
    setErrnoFromLastError();
    return false;
}

bool closeFile(int fd) { return _close(fd) == 0; }

int64_t bytesLeft(std::FILE* file) {
    struct _stati64 st;
    const int64_t here = _ftelli64(file);
    if (here < 0 || _fstati64(_fileno(file), &st) != 0 || !(st.st_mode & _S_IFREG)) return -1;
    return int64_t(st.st_size) - here;
}

bool folderEntries(const std::string& folder, std::vector<std::string>* names) {
    names->clear();
    WIN32_FIND_DATAW entry;
    HANDLE h = FindFirstFileW(widen(folder + "\\*").c_str(), &entry);
    if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
    do {
        const std::string name = narrow(entry.cFileName, std::wcslen(entry.cFileName));
        if (name != "." && name != "..") names->push_back(name);
    } while (FindNextFileW(h, &entry));
    FindClose(h);
    return true;
}

void setFifoWaitSeconds(int seconds) { g_FifoWaitSeconds = seconds; }

int openFifoForReading(const std::string& path, Failure* failure) {
    const int fd = connectPipe(path, GENERIC_READ, _O_RDONLY);
    if (fd < 0 && g_Interrupted)
        *failure = stoppedFailure("while waiting for the first bytes on the FIFO " + shown(path));
    else if (fd < 0)
        *failure = badInput("nothing arrived on the FIFO " + shown(path) + " within " +
                            std::to_string(g_FifoWaitSeconds) + " s; start the program that writes it first");
    return fd;
}

int openFifoForWriting(const std::string& path, Failure* failure) {
    const int fd = connectPipe(path, GENERIC_WRITE, _O_WRONLY);
    if (fd < 0 && g_Interrupted)
        *failure = stoppedFailure("while waiting for a reader of the FIFO " + shown(path));
    else if (fd < 0)
        *failure = badInput("no program opened the FIFO " + shown(path) + " for reading within " +
                            std::to_string(g_FifoWaitSeconds) + " s; start the reader first");
    return fd;
}

void divertStandardOutput() {
    std::fflush(stdout);
    const int kept = _dup(1);
    if (kept < 0) return;
    g_StreamFd = kept;
    _dup2(2, 1);
}

int streamOutputFd() { return _dup(g_StreamFd); }

void* loadedLibrarySymbol(const std::string& library, const char* symbol) {
    HMODULE module = GetModuleHandleW(widen(library).c_str()); // no reference taken
    return module ? reinterpret_cast<void*>(GetProcAddress(module, symbol)) : nullptr;
}

bool isTerminal(int fd) { return _isatty(fd) != 0; }

void installSignalHandling() {
    // A write to a pipe whose reader has gone fails with EPIPE here anyway.
    SetConsoleCtrlHandler(&onConsoleControl, TRUE);
}

bool interruptRequested() { return g_Interrupted; }
int interruptSignal() { return g_Interrupted ? 2 : 0; }
std::string interruptName() { return "Ctrl-C"; }

long readWhenReady(int fd, void* out, std::size_t size) {
    // A pipe is asked how much it holds, so a stop request is seen while
    // nothing comes; a console or file read returns on its own.
    HANDLE h = HANDLE(_get_osfhandle(fd));
    if (h != INVALID_HANDLE_VALUE && GetFileType(h) == FILE_TYPE_PIPE) {
        for (;;) {
            DWORD available = 0;
            if (!PeekNamedPipe(h, nullptr, 0, nullptr, &available, nullptr)) break; // closed: the read says so
            if (available > 0) {
                size = std::min<std::size_t>(size, available);
                break;
            }
            if (!sleepUnlessInterrupted(kWaitSliceMs / 1000.0)) {
                errno = EINTR;
                return -1;
            }
        }
    }
    const int n = _read(fd, out, unsigned(std::min<std::size_t>(size, 1u << 30)));
    return n;
}

} // namespace avhost
