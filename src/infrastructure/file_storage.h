#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>

#include "domain/i_page_cipher.h"
#include "domain/page_storage.h"
#include "infrastructure/page_cache.h"
#include "infrastructure/random_access_file.h"

namespace sdf::infrastructure {

// A database file as numbered 4096-byte pages. The file is opened once, read-only, and kept
// open until close() or destruction. Pages are read with positioned reads (and, with a cipher,
// decrypted in place) into a bounded cache of the most recently used pages; memory does not
// grow with the file. A mapping of the whole file would count every page it touched as resident
// memory, so the storage reads instead and leaves caching of the raw file to the system.
// Safe to use from several threads at once, close() included.
class FileStorage final : public domain::IPageStorage {
public:
    // Cache sizes, in bytes, when the caller names none: decrypted pages cost a decryption to
    // make again, plain ones only a read that the system's file cache usually serves.
    static constexpr std::uint64_t kDefaultEncryptedCacheBytes = 64ull << 20;
    static constexpr std::uint64_t kDefaultPlainCacheBytes = 8ull << 20;

    // Without a cipher, a file without encryption. With one, an encrypted file: throws
    // InvalidPasswordException when the cipher's password does not verify.
    explicit FileStorage(const std::string& path,
                         std::shared_ptr<domain::IPageCipher> cipher = nullptr,
                         std::optional<std::uint64_t> cache_bytes = std::nullopt);
    ~FileStorage() override;

    FileStorage(const FileStorage&) = delete;
    FileStorage& operator=(const FileStorage&) = delete;

    std::uint64_t page_count() const override { return total_pages_; }
    domain::PageHandle read_page(std::uint64_t page_number) override;
    void close() override;
    bool is_closed() const override { return closed_.load(std::memory_order_acquire); }

    // Reads the pages straight into `out` and decrypts them there, without caching them.
    void read_pages_into(std::uint64_t first_page, std::span<std::uint8_t> out) override;

    const PageCache& cache() const { return cache_; }

private:
    // Reads pages into `out` from the file; caller checked the range.
    void read_from_file(std::uint64_t first_page, std::span<std::uint8_t> out);

    RandomAccessFile file_;
    std::uint64_t total_pages_ = 0;
    std::shared_ptr<domain::IPageCipher> cipher_;
    PageCache cache_;
    // Reads hold it shared while they use the file; close() holds it alone, so the file handle
    // is never released under a read that is still running.
    std::shared_mutex file_use_;
    std::atomic<bool> closed_{false};
};

}  // namespace sdf::infrastructure
