// Replays every input the fuzzers once failed on (fuzz/regressions/<target>/) through the same
// driver the fuzz target runs, so that a fixed finding stays fixed in every ordinary test run,
// with or without clang. A driver returns when the reader answered with a documented exception
// or read the input through; anything else (a broken promise, an undocumented exception, a
// sanitizer report in the sanitized build) fails the test.

#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_drivers.h"

namespace sdf::fuzz {
namespace {

namespace fs = std::filesystem;

using Driver = void (*)(const std::uint8_t*, std::size_t);

struct Target {
    const char* name;
    Driver driver;
};

constexpr Target kTargets[] = {
    {"fuzz_open_file", &run_open_file},
    {"fuzz_open_encrypted", &run_open_encrypted},
    {"fuzz_decoders", &run_decoders},
};

std::vector<fs::path> regression_files(const char* target) {
    std::vector<fs::path> files;
    const fs::path dir = fs::path(TAMARACK_FUZZ_REGRESSIONS_DIR) / target;
    if (fs::is_directory(dir)) {
        for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
            if (entry.is_regular_file() && entry.path().filename().string()[0] != '.') {
                files.push_back(entry.path());
            }
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<std::uint8_t> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(FuzzRegressions, EveryKeptInputIsAnsweredWithoutBreakingAPromise) {
    std::size_t replayed = 0;
    for (const Target& target : kTargets) {
        for (const fs::path& file : regression_files(target.name)) {
            SCOPED_TRACE(file.string());
            const std::vector<std::uint8_t> bytes = read_file(file);
            try {
                target.driver(bytes.data(), bytes.size());
            } catch (const std::exception& e) {
                ADD_FAILURE() << "escaped: " << e.what();
            }
            ++replayed;
        }
    }
    // The kept inputs are part of the repository; finding none means the path is wrong.
    EXPECT_GT(replayed, 0u);
}

}  // namespace
}  // namespace sdf::fuzz
