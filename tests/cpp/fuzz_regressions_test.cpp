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

// The whole-file mutator: most inputs get one page mutated in place and stamped, so that the
// file still passes page verification; the others the mutation of the whole input, unstamped.
TEST(FuzzMutator, MostInputsGetOnePageMutatedAndStamped) {
    constexpr std::size_t kPages = 5;
    domain::ByteVector file(kPages * domain::kPageSize);
    for (std::size_t page = 0; page < kPages; ++page) {
        file[page * domain::kPageSize + 100] = static_cast<std::uint8_t>(page + 1);
        stamp_page(file.data() + page * domain::kPageSize);
    }
    // A mutation that sets one byte and, given room, appends one: what libFuzzer's may do.
    auto mutate = [](std::uint8_t* data, std::size_t size, std::size_t max_size) {
        data[size / 2] ^= 0x5A;
        if (size < max_size) {
            data[size++] = 0xEE;
        }
        return size;
    };
    std::size_t stamped = 0;
    for (unsigned seed = 0; seed < 40; ++seed) {
        domain::ByteVector data = file;
        data.resize(kPages * domain::kPageSize + 1);
        const std::size_t size =
            mutate_and_stamp(data.data(), file.size(), data.size(), seed, mutate);
        std::size_t changed = 0;
        bool all_pass = true;
        for (std::size_t page = 0; page < kPages; ++page) {
            const domain::ByteSpan bytes(data.data() + page * domain::kPageSize, domain::kPageSize);
            changed += !std::equal(bytes.begin(), bytes.end(),
                                   file.begin() + static_cast<std::ptrdiff_t>(page * domain::kPageSize));
            all_pass = all_pass && domain::page_checksum_matches(bytes);
        }
        if (seed % kStampOneInputIn == 0) {
            EXPECT_EQ(size, file.size() + 1) << seed;  // the whole input, as libFuzzer mutates it
            EXPECT_FALSE(all_pass) << seed;
        } else {
            EXPECT_EQ(size, file.size()) << seed;
            EXPECT_EQ(changed, 1u) << seed;
            EXPECT_TRUE(all_pass) << seed;
            ++stamped;
        }
    }
    EXPECT_EQ(stamped, 30u);
}

}  // namespace
}  // namespace sdf::fuzz
