// Running a program as a test's child process and collecting what it
// printed. POSIX in spawn_posix.cc; another system gets its own file.
#ifndef AVHOST_E2E_SPAWN_H
#define AVHOST_E2E_SPAWN_H

#include <string>
#include <vector>

namespace e2e {

struct RunResult {
    int status = -1; // exit status; -1 when it did not exit normally
    std::string out, err;
};

struct RunSpec {
    std::vector<std::string> args;   // args[0] is the program's path
    std::string stdinPath = "/dev/null";
    std::string stdoutPath, stderrPath; // where the output is kept until read
    // When above 0, files the child writes may not grow beyond this many
    // bytes: a write past it fails as on a full disk.
    long long fileSizeLimit = 0;
};

RunResult runProgram(const RunSpec& spec);

// The arguments that run command line through the system's shell.
std::vector<std::string> shellCommand(const std::string& commandLine);

} // namespace e2e

#endif // AVHOST_E2E_SPAWN_H
