/*
 * Starts a program with posix_spawn, its three standard streams opened on files by the spawn's
 * file actions, waits for it to end and reads the two output files back. Because output goes to
 * files and not pipes, the parent needs no reader while the child runs. A size limit is set on the
 * test process just before the spawn, for the child to inherit, and undone just after.
 */
#include "spawn.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>

extern char** environ;

namespace e2e {
namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

RunResult runProgram(const RunSpec& spec) {
    // argv wants writable pointers, so they point into this copy, which must stay alive and
    // unchanged until the spawn returns.
    std::vector<std::string> args = spec.args;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, spec.stdinPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, spec.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, spec.stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The child inherits the limit and the ignored SIGXFSZ (so a write past
    // the limit fails with EFBIG instead of killing it); the test process
    // gets its own back right after.
    rlimit saved{};
    struct sigaction savedAction {};
    if (spec.fileSizeLimit > 0) {
        ::getrlimit(RLIMIT_FSIZE, &saved);
        rlimit limited = saved;
        // Only the soft limit goes down. The hard limit stays, so that an unprivileged process can
        // raise the soft one back afterwards.
        limited.rlim_cur = rlim_t(spec.fileSizeLimit);
        ::setrlimit(RLIMIT_FSIZE, &limited);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGXFSZ, &ignore, &savedAction);
    }
    pid_t pid = -1;
    RunResult run;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    if (spec.fileSizeLimit > 0) {
        ::setrlimit(RLIMIT_FSIZE, &saved);
        ::sigaction(SIGXFSZ, &savedAction, nullptr);
    }
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, which is why strerror gets the result and not
    // errno.
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(spawned);
        return run;
    }
    int wstatus = 0;
    // An exit code of 3 gives status 3; a child ended by a signal leaves it at -1.
    if (::waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
    run.out = slurp(spec.stdoutPath);
    run.err = slurp(spec.stderrPath);
    return run;
}

std::vector<std::string> shellCommand(const std::string& commandLine) { return {"/bin/sh", "-c", commandLine}; }

} // namespace e2e
