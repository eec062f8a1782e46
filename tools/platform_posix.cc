#include "platform.h"

#include "pacing.h"
#include "text.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <thread>

namespace avhost {
namespace {

// A volatile sig_atomic_t is a type a signal handler may write, so the handler does nothing but
// set it.
volatile std::sig_atomic_t g_Interrupted = 0;
int g_FifoWaitSeconds = 10;

// The first stop request is the one reported.
void onInterrupt(int signal) {
    if (!g_Interrupted) g_Interrupted = signal;
}

// Waits up to ms for fd to have bytes (or its end); false when it does not
// within that time, or a stop request came.
bool readableWithin(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!g_Interrupted) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        const int ready = ::poll(&p, 1, int(std::min<long long>(left.count(), kWaitSliceMs)));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return true; // the read that follows reports it
    }
    return false;
}

// realpath of the longest existing leading part, the rest appended as given.
std::string resolved(const std::string& path) {
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer)) return buffer;
    // Ends the recursion: if "." itself cannot be resolved, the bare-name case below would call
    // resolved(".") forever.
    if (path == ".") return path;
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return resolved(".") + "/" + path;
    // With only /a existing, /a/new/x resolves /a first, then gains /new and /x as the calls
    // return.
    const std::string base = resolved(slash == 0 ? "/" : path.substr(0, slash));
    // A base of "/" is dropped so that the result is /x and not //x, which would compare unequal.
    return (base == "/" ? "" : base) + "/" + path.substr(slash + 1);
}

bool setBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

} // namespace

std::string executableDir() {
    char exe[PATH_MAX];
    // readlink writes no terminating null, so the string is built from the returned length.
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0) return std::string();
    std::string dir(exe, std::size_t(n));
    dir.erase(dir.find_last_of('/') + 1);
    return dir;
}

PathKind pathKind(const std::string& path) {
    struct stat st;
    // stat follows links: a link to a FIFO counts as a FIFO, and a dangling link as missing.
    if (::stat(path.c_str(), &st) != 0) return PathKind::Missing;
    if (S_ISREG(st.st_mode)) return PathKind::File;
    if (S_ISDIR(st.st_mode)) return PathKind::Folder;
    if (S_ISFIFO(st.st_mode)) return PathKind::Fifo;
    if (S_ISCHR(st.st_mode)) return PathKind::Device;
    return PathKind::Other;
}

bool isCameraDevice(const std::string& path) {
    constexpr unsigned kVideo4LinuxMajor = 81; // Linux's device number of V4L2
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) == kVideo4LinuxMajor;
}

bool samePlace(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    return resolved(a) == resolved(b);
}

bool resolveOutputPath(const std::string& given, std::string* place, Failure* failure) {
    std::string path = given;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // The final name stays as given (a link there is replaced, not followed),
    // unless it is "." or "..", which name the folder itself.
    std::string folder = path, name;
    const std::size_t slash = path.find_last_of('/');
    const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    if (last != "." && last != ".." && path != "/") {
        name = last;
        folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    }
    // The longest leading part that exists is resolved by the system; the
    // parts after it do not exist yet, so the folders made for them are real
    // ones and their ".." is the part before.
    std::size_t end = folder.size();
    std::string base;
    for (;;) {
        const std::string lead = end == 0 ? (folder[0] == '/' ? "/" : ".") : folder.substr(0, end);
        if (pathKind(lead) != PathKind::Missing) {
            char buffer[PATH_MAX];
            if (!::realpath(lead.c_str(), buffer)) {
                *failure = badInput(systemFailure(lead).message);
                return false;
            }
            if (pathKind(lead) != PathKind::Folder) {
                *failure = badInput(shown(given) + ": " + shown(lead) + " is not a folder; name an output in a folder");
                return false;
            }
            base = buffer;
            break;
        }
        const std::size_t before = end == 0 ? std::string::npos : folder.find_last_of('/', end - 1);
        end = before == std::string::npos ? 0 : before;
    }
    std::size_t from = end;
    while (from < folder.size()) {
        while (from < folder.size() && folder[from] == '/') ++from;
        const std::size_t to = std::min(folder.find('/', from), folder.size());
        const std::string part = folder.substr(from, to - from);
        from = to;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            const std::size_t cut = base.find_last_of('/');
            base = cut == 0 || cut == std::string::npos ? "/" : base.substr(0, cut);
        } else {
            base += (base == "/" ? "" : "/") + part;
        }
    }
    *place = name.empty() ? base : base + (base == "/" ? "" : "/") + name;
    return true;
}

bool isReadable(const std::string& path) { return ::access(path.c_str(), R_OK) == 0; }
std::FILE* openFile(const std::string& path, const char* mode) { return std::fopen(path.c_str(), mode); }
bool makeFolder(const std::string& path) { return ::mkdir(path.c_str(), 0777) == 0; }
bool removeFolder(const std::string& path) { return ::rmdir(path.c_str()) == 0; }
bool removeFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }
bool replaceFile(const std::string& from, const std::string& to) { return ::rename(from.c_str(), to.c_str()) == 0; }

int createUniqueFile(std::string* pattern) {
    // mkstemp writes the final name into the caller's string. The umask can only be read by
    // setting it, hence the set and restore below; a mask of 022 gives the file 0644.
    const int fd = ::mkstemp(pattern->data());
    if (fd < 0) return -1;
    // mkstemp makes 0600; an output is an ordinary file of the user's.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    return fd;
}

bool createUniqueFolder(std::string* pattern) {
    if (!::mkdtemp(pattern->data())) return false;
    // mkdtemp makes 0700; a folder of frames is an ordinary one of the user's.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::chmod(pattern->c_str(), 0777 & ~mask);
    return true;
}

bool syncFile(int fd) { return ::fsync(fd) == 0 || errno == EINVAL; }
bool closeFile(int fd) { return ::close(fd) == 0; }

int64_t bytesLeft(std::FILE* file) {
    struct stat st;
    // ftell counts what the program has consumed, not what stdio has read ahead, so buffered bytes
    // still count as left.
    const long here = std::ftell(file);
    if (here < 0 || ::fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return int64_t(st.st_size) - int64_t(here);
}

bool folderEntries(const std::string& folder, std::vector<std::string>* names) {
    names->clear();
    DIR* d = ::opendir(folder.c_str());
    if (!d) return false;
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names->push_back(name);
    }
    ::closedir(d);
    return true;
}

void setFifoWaitSeconds(int seconds) { g_FifoWaitSeconds = seconds; }

int openFifoForReading(const std::string& path, Failure* failure) {
    // Non-blocking, the open returns at once; poll then waits for the
    // writer's first bytes (Linux reports no hang-up before a writer came).
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *failure = badInput(systemFailure(path).message);
        return -1;
    }
    const bool ready = readableWithin(fd, g_FifoWaitSeconds * 1000);
    if (!ready && g_Interrupted) {
        ::close(fd);
        *failure = stoppedFailure("while waiting for the first bytes on the FIFO " + shown(path));
        return -1;
    }
    if (!ready || !setBlocking(fd)) {
        ::close(fd);
        *failure = badInput("nothing arrived on the FIFO " + shown(path) + " within " +
                            std::to_string(g_FifoWaitSeconds) + " s; start the program that writes it first");
        return -1;
    }
    return fd;
}

int openFifoForWriting(const std::string& path, Failure* failure) {
    // A non-blocking open for writing fails with ENXIO until a reader is
    // there; retrying it bounds the wait that a blocking open leaves open.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(g_FifoWaitSeconds);
    for (;;) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            if (setBlocking(fd)) return fd;
            ::close(fd);
        } else if (errno != ENXIO) {
            *failure = systemFailure(path);
            return -1;
        }
        if (std::chrono::steady_clock::now() >= until) break;
        if (!sleepUnlessInterrupted(0.02)) {
            *failure = stoppedFailure("while waiting for a reader of the FIFO " + shown(path));
            return -1;
        }
    }
    *failure = badInput("no program opened the FIFO " + shown(path) + " for reading within " +
                        std::to_string(g_FifoWaitSeconds) + " s; start the reader first");
    return -1;
}

namespace {
int g_StreamFd = STDOUT_FILENO;
} // namespace

void divertStandardOutput() {
    // Text already buffered must leave before descriptor 1 changes, or it would end up on stderr.
    std::fflush(stdout);
    // Asking for 3 or above keeps the copy off the standard descriptors even if one of them is
    // closed.
    const int kept = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (kept < 0) return;
    g_StreamFd = kept;
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
}

// Each call returns a separate duplicate, so closing one leaves g_StreamFd open for the next.
int streamOutputFd() { return ::fcntl(g_StreamFd, F_DUPFD_CLOEXEC, 3); }

void* loadedLibrarySymbol(const std::string& library, const char* symbol) {
    void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!handle) return nullptr;
    void* address = ::dlsym(handle, symbol);
    ::dlclose(handle); // the reference NOLOAD took; whoever loaded it keeps it loaded
    return address;
}

bool isTerminal(int fd) { return ::isatty(fd) == 1; }

void installSignalHandling() {
    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    // Reads and writes go on after the handler; the waits that block (a
    // pipe's next bytes, a paced sleep) look at the request in slices, as
    // the signal may reach any of the decoder's threads.
    sa.sa_flags = SA_RESTART;
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGXFSZ}) ::sigaction(signal, &sa, nullptr);
}

bool interruptRequested() { return g_Interrupted != 0; }
int interruptSignal() { return g_Interrupted; }

std::string interruptName() {
    switch (g_Interrupted) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGXFSZ: return "SIGXFSZ";
    default: return "a signal";
    }
}

long readWhenReady(int fd, void* out, std::size_t size) {
    while (!readableWithin(fd, 1000))
        if (g_Interrupted) {
            errno = EINTR;
            return -1;
        }
    for (;;) {
        const ssize_t n = ::read(fd, out, size);
        if (n >= 0 || errno != EINTR) return long(n);
    }
}

} // namespace avhost
