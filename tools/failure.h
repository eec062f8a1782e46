// A failure with the exit status it earns: 2 for bad input from the user,
// 1 for anything else. Messages say what was refused, by which rule, and
// what to do instead.
#ifndef AVHOST_FAILURE_H
#define AVHOST_FAILURE_H

#include <string>

namespace avhost {

struct Failure {
    int status = 0;
    std::string message;
    explicit operator bool() const { return status != 0; }
};
inline Failure badInput(std::string message) { return Failure{2, std::move(message)}; }
inline Failure otherFailure(std::string message) { return Failure{1, std::move(message)}; }

// A run stopped by a signal (or Ctrl-C) during what, with the exit status
// a shell gives such a run (128 + the signal's number; 130 on Windows).
Failure stoppedFailure(const std::string& during);

// "PATH: strerror(errno)" with the path shown safely.
Failure systemFailure(const std::string& path);

} // namespace avhost

#endif // AVHOST_FAILURE_H
