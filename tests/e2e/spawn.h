// Running a program as a test's child process and collecting what it
// printed. POSIX in spawn_posix.cc, Windows in spawn_win.cc.
#ifndef AVHOST_E2E_SPAWN_H
#define AVHOST_E2E_SPAWN_H

#include <string>
#include <vector>

namespace e2e {

struct RunResult {
    int status = -1; // exit status; -1 when it did not exit normally
    std::string out, err;
};

// The file that reads as empty.
#ifdef _WIN32
inline const char* const kNullDevice = "NUL";
#else
inline const char* const kNullDevice = "/dev/null";
#endif

struct RunSpec {
    std::vector<std::string> args;   // args[0] is the program's path
    std::string stdinPath = kNullDevice;
    std::string stdoutPath, stderrPath; // where the output is kept until read
    // When above 0, files the child writes may not grow beyond this many
    // bytes: a write past it fails as on a full disk (POSIX only).
    long long fileSizeLimit = 0;
};

RunResult runProgram(const RunSpec& spec);

// The arguments that run command line through the system's shell.
std::vector<std::string> shellCommand(const std::string& commandLine);

} // namespace e2e

#endif // AVHOST_E2E_SPAWN_H
