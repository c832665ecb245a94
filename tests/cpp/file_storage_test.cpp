#include "infrastructure/file_storage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "domain/errors.h"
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
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "page number out of range");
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
    EXPECT_THROW(FileStorage("/nonexistent/x.sdf"), std::runtime_error);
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
    EXPECT_THROW(storage.read_pages_into(3, out), std::out_of_range);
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

}  // namespace
}  // namespace sdf::infrastructure
