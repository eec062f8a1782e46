// The few things avhost asks of the operating system beyond C++: where its
// executable lives, what kind of file a path names, and opening the ends of
// pipes without waiting forever. POSIX in platform_posix.cc, Windows in
// platform_win.cc.
#ifndef AVHOST_PLATFORM_H
#define AVHOST_PLATFORM_H

#include "failure.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace avhost {

// What ends a folder's name in a path: '/', and on Windows '\\' too.
#ifdef _WIN32
inline constexpr const char* kPathSeparators = "/\\";
#else
inline constexpr const char* kPathSeparators = "/";
#endif
inline bool isPathSeparator(char c) { return c == '/' || (c == '\\' && kPathSeparators[1] == '\\'); }

// The folder of the running executable, with a trailing separator; empty
// when it cannot be told.
std::string executableDir();

enum class PathKind { Missing, File, Folder, Fifo, Device, Other };
PathKind pathKind(const std::string& path);
// True when path is a V4L2 device (a camera or a virtual one).
bool isCameraDevice(const std::string& path);

// True when a and b name the same file: the same file on disk when both
// exist (hard links included), the same place once links and ".." are
// resolved when one does not exist yet.
bool samePlace(const std::string& a, const std::string& b);

// Where an output named path will be, before anything is made for it: the
// real folder (links and ".." of the folders that exist resolved) plus the
// parts still to be made, with their ".." applied to it, and the final name.
// False with *failure when a leading part exists and is not a folder.
bool resolveOutputPath(const std::string& path, std::string* place, Failure* failure);

// Longest file name a folder takes, in bytes.
constexpr std::size_t kNameMax = 255;

// Files and folders as outputs need them. False (or -1) with errno set on
// failure.
bool isReadable(const std::string& path);
// fopen by a UTF-8 path (on Windows through _wfopen: any name works).
std::FILE* openFile(const std::string& path, const char* mode);
#ifdef _WIN32
// The command line's arguments (wmain's) as UTF-8.
std::vector<std::string> utf8Arguments(int argc, wchar_t** argv);
#endif
bool makeFolder(const std::string& path);   // errno EEXIST when something is there
bool removeFolder(const std::string& path); // an empty one
bool removeFile(const std::string& path);
// Puts from in the place of to, replacing a file there, in one step.
bool replaceFile(const std::string& from, const std::string& to);
// Creates a new file (or folder) whose name is pattern with its trailing
// XXXXXX made unique; *pattern becomes that name. The file is opened for
// writing (descriptor returned) with the permissions a new file gets.
int createUniqueFile(std::string* pattern);
bool createUniqueFolder(std::string* pattern);
// Flushes the file's data to the disk; true where the file cannot be synced
// (a pipe).
bool syncFile(int fd);
bool closeFile(int fd);
// Bytes from the current position of file to its end; -1 when not a
// regular file.
int64_t bytesLeft(std::FILE* file);
// The names in folder ("." and ".." left out); false when it cannot be read.
bool folderEntries(const std::string& folder, std::vector<std::string>* names);

// How long opening a FIFO waits for the program at its other end
// (--fifo-wait); 10 s unless set.
void setFifoWaitSeconds(int seconds);

// A FIFO on Windows is a named pipe (\\\\.\\pipe\\NAME) that the program at
// the other end has created; avhost connects to it.
// Opens a FIFO for reading and waits up to the FIFO wait for its first
// bytes; returns a blocking descriptor, or -1 with *failure set.
int openFifoForReading(const std::string& path, Failure* failure);
// Opens a FIFO for writing once a reader has opened it (waiting up to the
// FIFO wait); returns a blocking descriptor, or -1 with *failure set.
int openFifoForWriting(const std::string& path, Failure* failure);

// Keeps standard output for the video stream alone: the stream gets a
// descriptor of its own (streamOutputFd) and descriptor 1 is pointed at
// stderr, so a stray print of a library cannot corrupt the stream.
void divertStandardOutput();
// A new descriptor of the real standard output.
int streamOutputFd();

// The address of symbol in a library the process has loaded already (by
// file name, such as "libAW_Portrait_SDK.so" or "AW_Portrait_SDK.dll"); null when either is not there.
void* loadedLibrarySymbol(const std::string& library, const char* symbol);

// True when descriptor fd is a terminal.
bool isTerminal(int fd);

// Writes to a pipe whose reader has gone fail with EPIPE instead of ending
// the process, and SIGINT (Ctrl-C), SIGTERM, SIGHUP (a closed terminal) and
// SIGXFSZ (a file size limit) only ask the run to stop:
// interruptRequested() then turns true. On Windows, Ctrl-C, Ctrl-Break and
// closing the console do the same.
void installSignalHandling();
bool interruptRequested();
// The signal that asked the run to stop (SIGINT, ...), 0 when none did.
int interruptSignal();
// Its name for messages ("SIGINT"; "Ctrl-C" on Windows).
std::string interruptName();
// How often a wait looks at interruptRequested(): a stop request ends any
// wait within this time.
constexpr int kWaitSliceMs = 50;
// Reads what is there of a pipe, FIFO or device (at most size bytes), waiting
// for the first byte in slices: bytes read, 0 at its end, -1 with errno set on
// failure, and with errno EINTR when a stop request came first.
long readWhenReady(int fd, void* out, std::size_t size);

} // namespace avhost

#endif // AVHOST_PLATFORM_H
