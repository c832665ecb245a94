#include "infrastructure/file_storage.h"

#include <gtest/gtest.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <span>
#include <thread>

#include "domain/coding.h"
#include "domain/errors.h"
#include "domain/page_checksum.h"
#include "temp_file.h"

namespace sdf::infrastructure {
namespace {

using test::TempFile;

// Page n holds the byte n + 1 throughout.
std::vector<std::uint8_t> numbered_pages(std::size_t pages) {
    std::vector<std::uint8_t> bytes(pages * domain::kPageSize);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(i / domain::kPageSize + 1);
    }
    return bytes;
}

bool all_bytes_are(domain::ByteSpan bytes, std::uint8_t value) {
    return std::all_of(bytes.begin(), bytes.end(), [value](std::uint8_t b) { return b == value; });
}

// Decrypts by adding one to every byte and counts its calls; rejects the password on request.
class CountingCipher : public domain::IPageCipher {
public:
    explicit CountingCipher(bool accepts) : accepts_(accepts) {}
    bool verify_password() override { return accepts_; }
    void decrypt_page_in_place(std::uint64_t, std::span<std::uint8_t> page) override {
        ++decrypt_calls;
        for (auto& b : page) {
            ++b;
        }
    }
    domain::EncryptionMode resolved_mode() override { return domain::EncryptionMode::AES128_SHA1; }
    std::atomic<int> decrypt_calls = 0;

private:
    bool accepts_;
};

TEST(FileStorage, ServesPagesAndRefusesPagesPastTheEnd) {
    const TempFile file(numbered_pages(2));
    FileStorage storage(file.path());
    ASSERT_EQ(storage.page_count(), 2u);
    const domain::PageHandle first = storage.read_page(1);
    EXPECT_EQ(first.size(), domain::kPageSize);
    EXPECT_TRUE(all_bytes_are(first.bytes(), 2));
    EXPECT_EQ(storage.read_page(1).data(), first.data());  // cached
    try {
        storage.read_page(2);
        FAIL();
    } catch (const domain::SdfIOException& e) {
        EXPECT_STREQ(e.what(), "page number out of range");
        EXPECT_EQ(e.path(), file.path());
    }
}

TEST(FileStorage, EmptyFileHasNoPages) {
    const TempFile file({});
    EXPECT_EQ(FileStorage(file.path()).page_count(), 0u);
}

TEST(FileStorage, RefusesSizesThatAreNotWholePages) {
    const TempFile file(std::vector<std::uint8_t>(4097, 0));
    try {
        FileStorage storage(file.path());
        FAIL();
    } catch (const domain::InvalidSdfException& e) {
        EXPECT_EQ(std::string(e.what()),
                  "invalid .sdf structure: file size is not a multiple of page size, not a valid "
                  ".sdf: " +
                      file.path());
    }
    try {
        FileStorage storage("/nonexistent/x.sdf");
        FAIL();
    } catch (const domain::SdfIOException& e) {
        EXPECT_EQ(e.error_number(), ENOENT);
        EXPECT_EQ(e.path(), "/nonexistent/x.sdf");
    }
}

TEST(FileStorage, PartialLastPageIsServedWholePagesOnlyWhenAsked) {
    const TempFile file(std::vector<std::uint8_t>(2 * domain::kPageSize + 100, 0));
    FileStorage storage(RandomAccessFile(file.path()), file.path(), nullptr, std::nullopt, true);
    EXPECT_EQ(storage.page_count(), 2u);
    EXPECT_EQ(storage.trailing_bytes(), 100u);
    EXPECT_THROW(storage.read_page(2), domain::SdfIOException);
}

// Each page's checksum is verified as the page enters the cache, by read_page and by a
// read-ahead alike, and handed out with it; the header page (0) is verified from its stored
// bytes by whoever opens the database.
TEST(FileStorage, HandsOutEachPageWithItsChecksumVerified) {
    std::vector<std::uint8_t> bytes(5 * domain::kPageSize, 0);
    for (std::size_t page = 0; page < 5; ++page) {
        const std::span<std::uint8_t> view(bytes.data() + page * domain::kPageSize,
                                           domain::kPageSize);
        view[100] = static_cast<std::uint8_t>(page + 1);
        domain::store_le32(view.data(), domain::page_checksum(view));
    }
    bytes[2 * domain::kPageSize + 200] ^= 1;  // page 2 damaged
    bytes[4 * domain::kPageSize + 1] ^= 1;    // page 4's stored checksum damaged
    bytes[0] ^= 1;                            // the header's: not the storage's to judge
    const TempFile file(bytes);
    FileStorage storage(file.path());
    const std::uint64_t ahead[] = {1, 2, 3};
    storage.read_ahead(ahead);
    for (std::uint64_t page = 0; page < 5; ++page) {
        EXPECT_EQ(storage.read_page(page).checksum_ok(), page != 2 && page != 4) << page;
    }
}

TEST(FileStorage, DecryptsACachedPageOnce) {
    const TempFile file(numbered_pages(3));
    auto cipher = std::make_shared<CountingCipher>(true);
    FileStorage storage(file.path(), cipher);
    EXPECT_EQ(storage.read_page(2)[100], 4);
    EXPECT_EQ(storage.read_page(2)[100], 4);
    EXPECT_EQ(cipher->decrypt_calls, 1);
}

TEST(FileStorage, RefusesACipherWhosePasswordDoesNotVerify) {
    const TempFile file(numbered_pages(1));
    try {
        FileStorage storage(file.path(), std::make_shared<CountingCipher>(false));
        FAIL();
    } catch (const domain::InvalidPasswordException& e) {
        EXPECT_STREQ(e.what(), "password verification failed");
    }
}

// The cache keeps at most its capacity; pages beyond it are read again, and a handle keeps its
// page readable after the page has left the cache.
TEST(FileStorage, KeepsABoundedCacheAndHandlesOutliveEviction) {
    const TempFile file(numbered_pages(40));
    auto cipher = std::make_shared<CountingCipher>(true);
    FileStorage storage(file.path(), cipher, 4 * domain::kPageSize);
    const domain::PageHandle held = storage.read_page(0);
    for (std::uint64_t round = 0; round < 3; ++round) {
        for (std::uint64_t n = 0; n < storage.page_count(); ++n) {
            EXPECT_TRUE(
                all_bytes_are(storage.read_page(n).bytes(), static_cast<std::uint8_t>(n + 2)));
            EXPECT_LE(storage.cache().cached_pages(), 4u);
        }
    }
    // Every read missed the cache but the first read of page 0, which `held` had brought in.
    EXPECT_EQ(cipher->decrypt_calls, 3 * 40);
    EXPECT_TRUE(all_bytes_are(held.bytes(), 2));
}

TEST(FileStorage, ACacheOfNoPagesReadsEveryTime) {
    const TempFile file(numbered_pages(2));
    FileStorage storage(file.path(), nullptr, 0);
    const domain::PageHandle a = storage.read_page(1);
    const domain::PageHandle b = storage.read_page(1);
    EXPECT_NE(a.data(), b.data());
    EXPECT_TRUE(all_bytes_are(a.bytes(), 2));
    EXPECT_TRUE(all_bytes_are(b.bytes(), 2));
}

// A decrypted page that leaves the cache while nothing reads it is wiped at once. Its buffer is
// then kept by the cache for reuse, which is what lets the test look at its bytes.
TEST(FileStorage, WipesADecryptedPageWhenItLeavesTheCache) {
    const TempFile file(numbered_pages(3));
    FileStorage storage(file.path(), std::make_shared<CountingCipher>(true), domain::kPageSize);
    const std::uint8_t* first_bytes = nullptr;
    {
        const domain::PageHandle first = storage.read_page(0);
        ASSERT_TRUE(all_bytes_are(first.bytes(), 2));
        first_bytes = first.data();
    }
    static_cast<void>(storage.read_page(1));  // evicts page 0
    EXPECT_TRUE(all_bytes_are(domain::ByteSpan(first_bytes, domain::kPageSize), 0));

    // A page that is still read when it is evicted keeps its bytes for its reader.
    const domain::PageHandle second = storage.read_page(1);
    static_cast<void>(storage.read_page(2));
    EXPECT_TRUE(all_bytes_are(second.bytes(), 3));
}

TEST(FileStorage, CloseReleasesTheFileAndRefusesLaterReads) {
    const TempFile file(numbered_pages(3));
    FileStorage storage(file.path());
    const domain::PageHandle held = storage.read_page(1);
    storage.close();
    storage.close();
    EXPECT_TRUE(storage.is_closed());
    EXPECT_EQ(storage.cache().cached_pages(), 0u);
    EXPECT_THROW(storage.read_page(1), domain::DatabaseClosedException);
    EXPECT_THROW(storage.read_page(2), domain::DatabaseClosedException);
    EXPECT_TRUE(all_bytes_are(held.bytes(), 2));
}

TEST(FileStorage, ReadsPagesIntoABufferWithoutCachingThem) {
    const TempFile file(numbered_pages(5));
    auto cipher = std::make_shared<CountingCipher>(true);
    FileStorage storage(file.path(), cipher);
    std::vector<std::uint8_t> out(3 * domain::kPageSize);
    storage.read_pages_into(2, out);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(
            all_bytes_are(domain::ByteSpan(out).subspan(i * domain::kPageSize, domain::kPageSize),
                          static_cast<std::uint8_t>(i + 4)));
    }
    EXPECT_EQ(storage.cache().cached_pages(), 0u);
    EXPECT_THROW(storage.read_pages_into(3, out), domain::SdfIOException);
}

// Threads reading through a small cache, while one of them closes the storage half-way: every
// read either returns the right bytes or reports the storage closed.
TEST(FileStorage, ServesSeveralThreadsAndACloseAmongThem) {
    const TempFile file(numbered_pages(64));
    auto cipher = std::make_shared<CountingCipher>(true);
    FileStorage storage(file.path(), cipher, 8 * domain::kPageSize);
    std::atomic<int> wrong = 0;
    std::atomic<int> reads = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (std::uint64_t i = 0; i < 2000; ++i) {
                const std::uint64_t n = (i * 7 + static_cast<std::uint64_t>(t)) % 64;
                try {
                    const domain::PageHandle page = storage.read_page(n);
                    if (!all_bytes_are(page.bytes(), static_cast<std::uint8_t>(n + 2))) {
                        ++wrong;
                    }
                } catch (const domain::DatabaseClosedException&) {
                    return;
                }
                if (++reads == 3000) {
                    storage.close();
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_TRUE(storage.is_closed());
}

// Which pages one read-ahead hint brings into the cache, and how many pages it reads (each page
// read is decrypted once).
TEST(FileStorage, ReadsAheadRunsOfNeighbouringPagesIntoTheCache) {
    const TempFile file(numbered_pages(100));
    const struct {
        const char* what;
        std::vector<std::uint64_t> hint;
        std::uint64_t cache_pages;
        std::vector<std::uint64_t> cached;
        int decrypted;
    } cases[] = {
        {"a run of neighbours", {3, 4, 5, 6}, 64, {3, 4, 5, 6}, 4},
        {"any order, a page named twice read once", {6, 4, 5, 4}, 64, {4, 5, 6}, 3},
        {"gaps of two pages bridged, wider ones not", {1, 3, 6, 10}, 64, {1, 3, 6}, 3},
        {"a page alone is left to read_page", {7}, 64, {}, 0},
        {"pages past the end are left out", {98, 99, 100, 101}, 64, {98, 99}, 2},
        {"a quarter of the cache at most", {10, 11, 12, 13, 14}, 8, {10, 11}, 2},
        {"none in a cache of fewer than eight pages", {10, 11, 12}, 7, {}, 0},
    };
    for (const auto& c : cases) {
        auto cipher = std::make_shared<CountingCipher>(true);
        FileStorage storage(file.path(), cipher, c.cache_pages * domain::kPageSize);
        storage.read_ahead(c.hint);
        std::vector<std::uint64_t> cached;
        for (std::uint64_t n = 0; n < storage.page_count(); ++n) {
            if (storage.cache().contains(n)) {
                cached.push_back(n);
            }
        }
        EXPECT_EQ(cached, c.cached) << c.what;
        EXPECT_EQ(cipher->decrypt_calls, c.decrypted) << c.what;
        for (const std::uint64_t n : c.cached) {
            EXPECT_TRUE(
                all_bytes_are(storage.read_page(n).bytes(), static_cast<std::uint8_t>(n + 2)))
                << c.what;
        }
        EXPECT_EQ(cipher->decrypt_calls, c.decrypted) << c.what << ": read again";
    }
}

TEST(FileStorage, ReadsAheadAtMostSixtyFourPagesAndSkipsCachedOnes) {
    const TempFile file(numbered_pages(100));
    auto cipher = std::make_shared<CountingCipher>(true);
    FileStorage storage(file.path(), cipher);
    static_cast<void>(storage.read_page(5));
    std::vector<std::uint64_t> all(100);
    for (std::uint64_t n = 0; n < all.size(); ++n) {
        all[n] = n;
    }
    storage.read_ahead(all);
    EXPECT_EQ(storage.cache().cached_pages(), FileStorage::kMaxReadAheadPages);
    EXPECT_TRUE(storage.cache().contains(FileStorage::kMaxReadAheadPages - 1));
    EXPECT_FALSE(storage.cache().contains(FileStorage::kMaxReadAheadPages));
    // Page 5 was read once, by read_page, and bridged over (not read into the cache again).
    EXPECT_EQ(cipher->decrypt_calls, static_cast<int>(FileStorage::kMaxReadAheadPages));
    EXPECT_TRUE(all_bytes_are(storage.read_page(5).bytes(), 7));
}

// A walk's pages of a plain file are read for it, in any order, and handed out as read_page
// would (checksum verified), without entering the cache; pages it cannot read are left empty for
// read_page, which reports them. An encrypted file's walk reads through the cache instead.
TEST(FileStorage, ReadsAWalksPagesForItOutsideTheCache) {
    std::vector<std::uint8_t> bytes = numbered_pages(12);
    for (std::size_t page = 1; page < 12; ++page) {
        domain::store_le32(bytes.data() + page * domain::kPageSize,
                           domain::page_checksum(std::span(bytes.data() + page * domain::kPageSize,
                                                           domain::kPageSize)));
    }
    bytes[3 * domain::kPageSize + 200] ^= 1;  // page 3 damaged
    const TempFile file(bytes);
    const std::vector<std::uint64_t> pages = {5, 3, 4, 9, 4, 1, 11, 12, 40};
    FileStorage storage(file.path());
    std::vector<domain::PageHandle> out(pages.size());
    storage.read_for_walk(pages, out);
    for (std::size_t i = 0; i < pages.size(); ++i) {
        if (pages[i] >= 12) {
            EXPECT_EQ(out[i].data(), nullptr) << "past the end: " << pages[i];
            continue;
        }
        ASSERT_NE(out[i].data(), nullptr) << pages[i];
        EXPECT_EQ(out[i][100], pages[i] + 1) << pages[i];
        EXPECT_EQ(out[i].checksum_ok(), pages[i] != 3) << pages[i];
    }
    EXPECT_EQ(out[2].data(), out[4].data());  // a page named twice is read once
    EXPECT_EQ(storage.cache().cached_pages(), 0u);

    const auto nothing_read = [&](FileStorage& walked) {
        std::vector<domain::PageHandle> none(pages.size());
        walked.read_for_walk(pages, none);
        return std::all_of(none.begin(), none.end(),
                           [](const domain::PageHandle& h) { return h.data() == nullptr; });
    };
    {
        FileStorage closed(file.path());
        closed.close();
        EXPECT_TRUE(nothing_read(closed));
        EXPECT_THROW(closed.read_page(5), domain::DatabaseClosedException);
    }
    {
        auto cipher = std::make_shared<CountingCipher>(true);
        FileStorage encrypted(file.path(), cipher);
        EXPECT_TRUE(nothing_read(encrypted));
        EXPECT_TRUE(encrypted.cache().contains(4) && encrypted.cache().contains(5));
        EXPECT_EQ(encrypted.read_page(5)[100], 7);
    }
    FileStorage shrunk(file.path());
    std::filesystem::resize_file(file.path(), 6 * domain::kPageSize);
    std::vector<domain::PageHandle> some(pages.size());
    shrunk.read_for_walk(pages, some);
    EXPECT_NE(some[0].data(), nullptr);  // pages 3, 4, 5: one read, still whole
    EXPECT_EQ(some[3].data(), nullptr);  // page 9 is gone
    EXPECT_THROW(shrunk.read_page(9), domain::SdfIOException);
}

// A read-ahead that cannot read (a closed storage, a file cut short since it was opened) leaves
// the pages to read_page, which reports what is wrong; the read-ahead itself throws nothing.
TEST(FileStorage, AReadAheadThatCannotReadLeavesThePagesToReadPage) {
    const TempFile file(numbered_pages(10));
    {
        FileStorage storage(file.path());
        storage.close();
        storage.read_ahead(std::vector<std::uint64_t>{1, 2, 3});
        EXPECT_EQ(storage.cache().cached_pages(), 0u);
        EXPECT_THROW(storage.read_page(2), domain::DatabaseClosedException);
    }
    FileStorage storage(file.path());
    std::filesystem::resize_file(file.path(), 2 * domain::kPageSize);
    storage.read_ahead(std::vector<std::uint64_t>{1, 2, 3, 4});
    EXPECT_EQ(storage.cache().cached_pages(), 0u);
    try {
        storage.read_page(3);
        FAIL() << "read a page the file no longer has";
    } catch (const domain::SdfIOException& e) {
        // A file that shrank under the reader: the read finds its end, and no system error.
        EXPECT_STREQ(e.what(), "failed to read page 3");
        EXPECT_EQ(e.error_number(), EIO);
        EXPECT_EQ(e.path(), file.path());
    }
    EXPECT_TRUE(all_bytes_are(storage.read_page(1).bytes(), 2));
}

TEST(RandomAccessFile, ReadsOneRunOfBytesIntoSeveralParts) {
    std::vector<std::uint8_t> bytes(3 * domain::kPageSize);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(i % 251);
    }
    const TempFile file(bytes);
    const RandomAccessFile reader(file.path());
    std::vector<std::vector<std::uint8_t>> buffers = {std::vector<std::uint8_t>(3),
                                                      {},
                                                      std::vector<std::uint8_t>(5),
                                                      std::vector<std::uint8_t>(domain::kPageSize),
                                                      std::vector<std::uint8_t>(1)};
    const std::vector<std::span<std::uint8_t>> parts(buffers.begin(), buffers.end());
    reader.read_scattered_at(10, parts);
    std::size_t at = 10;
    for (const std::vector<std::uint8_t>& buffer : buffers) {
        EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), bytes.begin() + at)) << at;
        at += buffer.size();
    }
    std::vector<std::uint8_t> too_far(domain::kPageSize);
    const std::vector<std::span<std::uint8_t>> past_the_end = {too_far, too_far};
    EXPECT_THROW(reader.read_scattered_at(2 * domain::kPageSize, past_the_end),
                 domain::SdfIOException);
}

}  // namespace
}  // namespace sdf::infrastructure
