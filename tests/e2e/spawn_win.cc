#include "spawn.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <fstream>
#include <iterator>

namespace e2e {
namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// One argument as the C runtime's command-line parser reads it back:
// quoted, with backslashes doubled only where a quote follows them.
std::string quoted(const std::string& arg) {
    // An empty argument has to go on to be quoted, or it would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
    std::string s = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are doubled, plus one to escape the quote: one backslash and
        // a quote become three and a quote. Before other characters they stay as counted.
        s.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        s += c;
    }
    // Trailing backslashes meet the closing quote, so they are doubled too, or the last one would
    // escape it.
    s.append(backslashes * 2, '\\');
    return s + "\"";
}

// UTF-8 (the tests' strings) as Windows' UTF-16, so any name reaches the
// child whole.
std::wstring widen(const std::string& s) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
    std::wstring w(std::size_t(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), &w[0], n);
    return w;
}

// A handle the child inherits: the file opened for reading, or made anew
// for writing.
HANDLE inheritable(const std::string& path, bool write) {
    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    return CreateFileW(widen(path).c_str(), write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                       write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

} // namespace

RunResult runProgram(const RunSpec& spec) {
    RunResult run;
    if (spec.fileSizeLimit > 0) {
        ADD_FAILURE() << "Windows cannot bound the size of a child's files";
        return run;
    }
    std::string commandLine;
    for (const std::string& a : spec.args) commandLine += (commandLine.empty() ? "" : " ") + quoted(a);
    std::wstring wideLine = widen(commandLine);
    wideLine.push_back(L'\0');
    HANDLE in = inheritable(spec.stdinPath, false);
    HANDLE out = inheritable(spec.stdoutPath, true);
    HANDLE err = inheritable(spec.stderrPath, true);
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = out;
    si.hStdError = err;
    PROCESS_INFORMATION pi{};
    const bool started = in != INVALID_HANDLE_VALUE && out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE &&
                         CreateProcessW(nullptr, &wideLine[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    const DWORD error = GetLastError();
    for (HANDLE h : {in, out, err})
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    if (!started) {
        ADD_FAILURE() << "cannot start " << spec.args[0] << ": error " << error;
        return run;
    }
    DWORD code = 0;
    if (WaitForSingleObject(pi.hProcess, INFINITE) == WAIT_OBJECT_0 && GetExitCodeProcess(pi.hProcess, &code))
        run.status = int(code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    run.out = slurp(spec.stdoutPath);
    run.err = slurp(spec.stderrPath);
    return run;
}

std::vector<std::string> shellCommand(const std::string& commandLine) { return {"cmd.exe", "/c", commandLine}; }

} // namespace e2e
