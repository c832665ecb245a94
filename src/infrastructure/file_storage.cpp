#include "infrastructure/file_storage.h"

#include <mutex>
#include <stdexcept>

#include "domain/errors.h"
#include "domain/secure_wipe.h"

namespace sdf::infrastructure {

using domain::kPageSize;

namespace {
constexpr const char* kNotWholePages =
    "file size is not a multiple of page size, not a valid .sdf: ";
constexpr const char* kPastTheEnd = "page number out of range";

std::size_t pages_for(std::uint64_t cache_bytes) {
    return static_cast<std::size_t>(cache_bytes / kPageSize);
}
}  // namespace

FileStorage::FileStorage(const std::string& path, std::shared_ptr<domain::IPageCipher> cipher,
                         std::optional<std::uint64_t> cache_bytes)
    : file_(path),
      cipher_(std::move(cipher)),
      cache_(pages_for(cache_bytes.value_or(cipher_ ? kDefaultEncryptedCacheBytes
                                                    : kDefaultPlainCacheBytes)),
             cipher_ != nullptr) {
    if (file_.size() % kPageSize != 0) {
        throw domain::InvalidSdfException(kNotWholePages + path);
    }
    total_pages_ = file_.size() / kPageSize;
    if (cipher_ && !cipher_->verify_password()) {
        throw domain::InvalidPasswordException();
    }
}

FileStorage::~FileStorage() {
    close();
}

void FileStorage::close() {
    const std::unique_lock lock(file_use_);
    closed_.store(true, std::memory_order_release);
    file_.close();
    cache_.clear();
}

domain::PageHandle FileStorage::read_page(std::uint64_t page_number) {
    if (page_number >= total_pages_) {
        throw std::out_of_range(kPastTheEnd);
    }
    if (is_closed()) {
        throw domain::DatabaseClosedException();
    }
    if (domain::PageHandle cached = cache_.find(page_number); cached.data() != nullptr) {
        return cached;
    }
    std::shared_ptr<PageBuffer> buffer = cache_.take_buffer();
    try {
        read_pages_into(page_number, buffer->bytes);
    } catch (...) {
        cache_.give_back(std::move(buffer));
        throw;
    }
    return cache_.insert(page_number, std::move(buffer));
}

void FileStorage::read_pages_into(std::uint64_t first_page, std::span<std::uint8_t> out) {
    const std::uint64_t count = out.size() / kPageSize;
    if (out.size() % kPageSize != 0 || first_page > total_pages_ ||
        count > total_pages_ - first_page) {
        throw std::out_of_range(kPastTheEnd);
    }
    read_from_file(first_page, out);
    if (cipher_) {
        for (std::uint64_t i = 0; i < count; ++i) {
            cipher_->decrypt_page_in_place(first_page + i, out.subspan(i * kPageSize, kPageSize));
        }
    }
}

void FileStorage::read_from_file(std::uint64_t first_page, std::span<std::uint8_t> out) {
    const std::shared_lock lock(file_use_);
    if (is_closed()) {
        throw domain::DatabaseClosedException();
    }
    try {
        file_.read_at(first_page * kPageSize, out);
    } catch (const std::runtime_error&) {
        throw std::runtime_error("failed to read page " + std::to_string(first_page));
    }
}

}  // namespace sdf::infrastructure
