#include "infrastructure/file_storage.h"

#include <gtest/gtest.h>

#include "domain/errors.h"
#include "temp_file.h"

namespace sdf::infrastructure {
namespace {

using test::TempFile;

std::vector<std::uint8_t> numbered_pages(std::size_t pages) {
    std::vector<std::uint8_t> bytes(pages * domain::kPageSize);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(i / domain::kPageSize + 1);
    }
    return bytes;
}

// Decrypts by adding one to every byte and counts its calls; rejects the password on request.
class CountingCipher : public domain::IPageCipher {
public:
    explicit CountingCipher(bool accepts) : accepts_(accepts) {}
    bool verify_password() override { return accepts_; }
    domain::ByteVector decrypt_page(std::uint64_t, domain::ByteSpan page) override {
        ++decrypt_calls;
        domain::ByteVector plain(page.begin(), page.end());
        for (auto& b : plain) {
            ++b;
        }
        return plain;
    }
    domain::EncryptionMode resolved_mode() override { return domain::EncryptionMode::AES128_SHA1; }
    int decrypt_calls = 0;

private:
    bool accepts_;
};

TEST(FileStorage, ServesCachedPagesAndRefusesPagesPastTheEnd) {
    const TempFile file(numbered_pages(2));
    FileStorage storage(file.path());
    ASSERT_EQ(storage.page_count(), 2u);
    const domain::ByteSpan first = storage.read_page(1);
    EXPECT_EQ(first.size(), domain::kPageSize);
    EXPECT_EQ(first[0], 2);
    EXPECT_EQ(storage.read_page(1).data(), first.data());
    for (std::uint64_t i = 0; i < 64; ++i) {  // other pages do not move the first
        storage.read_page(i % 2);
    }
    EXPECT_EQ(storage.read_page(1).data(), first.data());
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

TEST(FileStorage, DecryptsEachPageOnceThroughItsCipher) {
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

}  // namespace
}  // namespace sdf::infrastructure
