// Where the engine tests find the fetched models and photographs.
#ifndef AW_TESTS_ENGINE_TEST_ASSETS_H
#define AW_TESTS_ENGINE_TEST_ASSETS_H

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace awtest {

// Full path of a file under the assets folder; fails the current test with
// the fix when the file is not there.
inline std::string assetPath(const std::string& relative) {
    const std::string path = std::string(CVNRV_ASSETS_DIR) + "/" + relative;
    if (!std::ifstream(path).good())
        ADD_FAILURE() << "missing asset " << relative << ": run scripts/fetch-assets.sh in the source tree";
    return path;
}

// A temp file path that carries the running test's name: ctest runs tests
// in parallel processes.
inline std::string tempPath(const std::string& name) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string unique = info ? std::string(info->test_suite_name()) + "_" + info->name() + "_" + name : name;
    for (char& ch : unique)
        if (ch == '/') ch = '_';
    return ::testing::TempDir() + unique;
}

// Makes a folder (the parent must exist); an existing one is fine.
inline void makeDirectory(const std::string& path) {
    std::error_code ignored;
    std::filesystem::create_directory(path, ignored);
}

// Deterministic pseudo-random bytes for test data (xorshift32).
class XorShift {
public:
    explicit XorShift(uint32_t seed) : m_State(seed ? seed : 1u) {}
    uint32_t next() {
        m_State ^= m_State << 13;
        m_State ^= m_State >> 17;
        m_State ^= m_State << 5;
        return m_State;
    }
    // Uniform in [0, n).
    uint32_t below(uint32_t n) { return uint32_t((uint64_t(next()) * n) >> 32); }
    float unit() { return float(next() >> 8) * (1.0f / 16777216.0f); }

private:
    uint32_t m_State;
};

} // namespace awtest

#endif // AW_TESTS_ENGINE_TEST_ASSETS_H
