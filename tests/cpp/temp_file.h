/*
 * Writes a given byte vector to disk for the length of a test and hands out its path, so that code
 * which opens files by name can run on bytes built in memory.
 */
#pragma once

// A file in the test's temporary directory, removed when the object goes out of scope.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace sdf::test {

class TempFile {
public:
    explicit TempFile(const std::vector<std::uint8_t>& bytes) {
        // Null when no test is running, so a TempFile must be created inside a test, not as a
        // global.
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        path_ = std::filesystem::temp_directory_path() /
                (std::string("tamarack_") + info->test_suite_name() + "_" + info->name() + "_" +
                 std::to_string(counter_++) + ".sdf");
        std::ofstream out(path_, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }
    ~TempFile() { std::filesystem::remove(path_); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    std::string path() const { return path_.string(); }

private:
    std::filesystem::path path_;
    // Keeps the names of several files made by one test apart.
    static inline int counter_ = 0;
};

}  // namespace sdf::test
