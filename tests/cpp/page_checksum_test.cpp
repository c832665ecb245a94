// The page checksum: the vectorised sum against its one-word-at-a-time definition, the fixed
// points of the sum, and every page of the real files (the header checksum agreeing with it on
// every real header page).

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "corpus_dir.h"
#include "domain/coding.h"
#include "domain/header_page.h"
#include "domain/page_checksum.h"
#include "domain/page_storage.h"

namespace sdf::domain {
namespace {

namespace fs = std::filesystem;

using test::kCorpusDir;

using Page = std::array<std::uint8_t, kPageSize>;

TEST(PageChecksum, VectorisedSumIsTheDefinitionOnAnyPage) {
    std::mt19937 random(7);
    Page page{};
    // Random pages, and the extremes: every word 0xFFFF (the largest sums), every word 0x0000
    // and every word 0x8000 (the offset the vectorised sum works around).
    for (int round = 0; round < 200; ++round) {
        for (std::uint8_t& byte : page) {
            byte = static_cast<std::uint8_t>(random());
        }
        ASSERT_EQ(page_checksum(page), page_checksum_reference(page)) << "round " << round;
    }
    for (const std::uint8_t fill : {0x00, 0xFF, 0x80}) {
        page.fill(0);
        for (std::size_t i = 0; i < page.size(); ++i) {
            page[i] = (fill == 0x80 && i % 2 == 0) ? 0 : fill;
        }
        EXPECT_EQ(page_checksum(page), page_checksum_reference(page)) << int(fill);
    }
}

TEST(PageChecksum, BytesZeroToThreeDoNotCountAndAZeroPageSumsToZero) {
    Page page{};
    EXPECT_EQ(page_checksum(page), 0u);
    EXPECT_TRUE(page_checksum_matches(page));
    page[0] = 0x12;
    page[3] = 0x34;
    EXPECT_EQ(page_checksum(page), 0u);
    EXPECT_FALSE(page_checksum_matches(page));
    // One word of 1 at word k adds 1 to s1 and 2048 - k to s2.
    page.fill(0);
    page[2 * 10] = 1;
    EXPECT_EQ(page_checksum(page), 1u * 0xFFFF + (2048 - 10));
}

TEST(PageChecksum, DiffersFromTheWrappingHeaderSumOnAFullPage) {
    Page page;
    page.fill(0xFF);
    store_le32(page.data(), 0);
    EXPECT_NE(page_checksum(page), header_checksum(page));
}

std::vector<std::uint8_t> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(PageChecksum, EveryPageOfEveryPlainRealFileAndEveryRealHeader) {
    if (kCorpusDir.empty() || !fs::is_directory(kCorpusDir)) {
        GTEST_SKIP() << "real-file corpus not present at " << kCorpusDir;
    }
    int files = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(kCorpusDir)) {
        if (entry.path().extension() != ".sdf") {
            continue;
        }
        const std::vector<std::uint8_t> file = read_file(entry.path());
        ASSERT_GE(file.size(), kPageSize);
        ++files;
        // The header page is stored in plain in every file, encrypted or not.
        Page header;
        std::copy_n(file.begin(), kPageSize, header.begin());
        const std::uint32_t stored = read_u32(header, 0);
        EXPECT_EQ(page_checksum(header), stored) << entry.path();
        store_le32(header.data(), 0);
        EXPECT_EQ(header_checksum(header), stored) << entry.path();
        if (entry.path().filename().string().find("encrypted") != std::string::npos) {
            continue;  // the other pages' checksums are over their plain bytes
        }
        for (std::size_t at = 0; at + kPageSize <= file.size(); at += kPageSize) {
            EXPECT_TRUE(page_checksum_matches(ByteSpan(file.data() + at, kPageSize)))
                << entry.path() << " page " << at / kPageSize;
        }
    }
    EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace sdf::domain
