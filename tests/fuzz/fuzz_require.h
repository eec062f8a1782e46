// What a fuzz target does when a rule is broken: names the rule and aborts,
// so libFuzzer keeps the input that broke it.
#ifndef CVNRV_FUZZ_REQUIRE_H
#define CVNRV_FUZZ_REQUIRE_H

#include <cstdio>
#include <cstdlib>

namespace fuzzcheck {
[[noreturn]] inline void fail(const char* file, int line, const char* what) {
    std::fprintf(stderr, "%s:%d: broken: %s\n", file, line, what);
    std::abort();
}
} // namespace fuzzcheck

#define FUZZ_REQUIRE(cond, what) ((cond) ? (void)0 : fuzzcheck::fail(__FILE__, __LINE__, what))

#endif // CVNRV_FUZZ_REQUIRE_H
