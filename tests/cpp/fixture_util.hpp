// Runs the Python fixture writers of tests/fixtures with Debian's
// interpreter (or DUVREL_TEST_PYTHON), which has NumPy.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace fixture {

inline std::string python() {
    const char* p = std::getenv("DUVREL_TEST_PYTHON");
    return p != nullptr && *p != '\0' ? p : "/usr/bin/python3";
}

inline std::string quoted(const std::string& s) { return "'" + s + "'"; }

// Runs tests/fixtures/<script> with `args` after creating `dir`; false when
// there is no Python with NumPy to run it (a failing writer is a test
// failure).
inline bool run(const std::string& script, const std::filesystem::path& dir,
                const std::string& args) {
    std::filesystem::create_directories(dir);
    const std::filesystem::path path =
        std::filesystem::path(__FILE__).parent_path().parent_path() / "fixtures" / script;
    const std::string cmd = python() + " " + quoted(path.string()) + " " + args;
    if (std::system(cmd.c_str()) == 0) return true;
    const std::string probe = python() + " -c 'import numpy' >/dev/null 2>&1";
    EXPECT_NE(std::system(probe.c_str()), 0) << "fixture writer failed: " << cmd;
    return false;
}

} // namespace fixture
