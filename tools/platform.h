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

// True when a and b name the same file: the same file on disk when both
// exist (hard links included), the same place once links and ".." are
// resolved when one does not exist yet.
bool samePlace(const std::string& a, const std::string& b);

// Files and folders as outputs need them. False (or -1) with errno set on
// failure.
bool isReadable(const std::string& path);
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
// True when folder holds an entry named prefix...suffix.
bool folderHasEntry(const std::string& folder, const std::string& prefix, const std::string& suffix);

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
// the process, and Ctrl-C (or a termination request) only asks the run to
// stop after the current frame: interruptRequested() then turns true.
void installSignalHandling();
bool interruptRequested();

} // namespace avhost

#endif // AVHOST_PLATFORM_H
