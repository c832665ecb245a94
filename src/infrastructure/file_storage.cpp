#include "infrastructure/file_storage.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "domain/errors.h"
#include "domain/secure_wipe.h"

namespace sdf::infrastructure {

using domain::kPageSize;

FileStorage::FileStorage(const std::string& path) {
    stream_.open(path, std::ios::binary | std::ios::ate);
    if (!stream_) {
        throw std::runtime_error("cannot open file: " + path);
    }
    const std::streamoff size = stream_.tellg();
    if (size < 0) {
        throw std::runtime_error("cannot determine file size: " + path);
    }
    if (static_cast<std::uint64_t>(size) % kPageSize != 0) {
        throw domain::InvalidSdfException(
            "file size is not a multiple of page size, not a valid .sdf: " + path);
    }
    total_pages_ = static_cast<std::uint64_t>(size) / kPageSize;
}

FileStorage::FileStorage(const std::string& path, std::shared_ptr<domain::IPageCipher> cipher)
    : FileStorage(path) {
    cipher_ = std::move(cipher);
    if (!cipher_ || !cipher_->verify_password()) {
        throw domain::InvalidPasswordException();
    }
}

FileStorage::~FileStorage() {
    // Plain pages of an encrypted file are not left behind in freed memory.
    if (cipher_) {
        for (auto& [number, page] : page_cache_) {
            domain::secure_wipe(page.data(), page.size());
        }
    }
}

domain::ByteSpan FileStorage::read_page(std::uint64_t page_number) {
    if (page_number >= total_pages_) {
        throw std::out_of_range("page number out of range");
    }
    if (const auto cached = page_cache_.find(page_number); cached != page_cache_.end()) {
        return cached->second;
    }
    domain::ByteVector page(kPageSize, 0);
    stream_.clear();
    stream_.seekg(static_cast<std::streamoff>(page_number * kPageSize));
    stream_.read(reinterpret_cast<char*>(page.data()), static_cast<std::streamsize>(kPageSize));
    if (!stream_ || static_cast<std::size_t>(stream_.gcount()) != kPageSize) {
        stream_.clear();
        throw std::runtime_error("failed to read page " + std::to_string(page_number));
    }
    if (cipher_) {
        domain::ByteVector plain = cipher_->decrypt_page(page_number, page);
        std::memcpy(page.data(), plain.data(), std::min(plain.size(), page.size()));
        domain::secure_wipe(plain.data(), plain.size());
    }
    const auto inserted = page_cache_.emplace(page_number, std::move(page)).first;
    return inserted->second;
}

}  // namespace sdf::infrastructure
