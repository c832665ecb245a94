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
    // The same over a file already open (its header read through it); `path` names it in
    // errors. A file whose size is not a whole number of pages is refused, unless
    // `partial_last_page` (reading what is left of a damaged file): its whole pages are then
    // served and trailing_bytes() tells how many bytes past them were left unread.
    FileStorage(RandomAccessFile file, const std::string& path,
                std::shared_ptr<domain::IPageCipher> cipher = nullptr,
                std::optional<std::uint64_t> cache_bytes = std::nullopt,
                bool partial_last_page = false);
    ~FileStorage() override;

    FileStorage(const FileStorage&) = delete;
    FileStorage& operator=(const FileStorage&) = delete;

    std::uint64_t page_count() const override { return total_pages_; }
    domain::PageHandle read_page(std::uint64_t page_number) override;
    void close() override;
    bool is_closed() const override { return closed_.load(std::memory_order_acquire); }

    // Reads the pages straight into `out` and decrypts them there, without caching them.
    void read_pages_into(std::uint64_t first_page, std::span<std::uint8_t> out) override;
    // Reads the first of `pages` that are not cached, a run of neighbouring pages per read, into
    // the cache.
    void read_ahead(std::span<const std::uint64_t> pages) override;
    // Plain pages are read for the walk, a run of neighbouring pages per read, under one hold of
    // the file, and left out of the cache: a walk reads each of its pages once, and on several
    // threads the cache's shards would be written by all of them on every page. Decrypted pages
    // cost a decryption to make again: an encrypted file's walk reads through the cache
    // (read_ahead, then read_page).
    void read_for_walk(std::span<const std::uint64_t> pages,
                       std::span<domain::PageHandle> out) override;

    const PageCache& cache() const { return cache_; }
    std::uint64_t trailing_bytes() const { return trailing_bytes_; }

    // A read-ahead looks at this many pages of its hint at most (256 KB), and at no more than
    // a quarter of the cache: the pages it brings must not push out the ones in use, nor each
    // other before the walk reaches them.
    static constexpr std::size_t kMaxReadAheadPages = 64;
    static constexpr std::size_t kReadAheadCacheShare = 4;
    // Pages not asked for that lie between two asked for, up to this many, are read along (into
    // a scratch page, and dropped) rather than starting a second read: copying a page costs less
    // than a read call.
    static constexpr std::size_t kMaxBridgedGap = 2;

private:
    // Reads pages into `out` from the file; caller checked the range.
    void read_from_file(std::uint64_t first_page, std::span<std::uint8_t> out);
    // The pages from `first_page` on into `parts`, one page each; caller checked the range.
    void read_from_file(std::uint64_t first_page, std::span<const std::span<std::uint8_t>> parts);
    // Reads the pages `run` (ascending, at most kMaxBridgedGap apart) with one read and caches
    // them.
    void fetch_run(std::span<const std::uint64_t> run);

    RandomAccessFile file_;
    std::uint64_t total_pages_ = 0;
    std::uint64_t trailing_bytes_ = 0;
    std::shared_ptr<domain::IPageCipher> cipher_;
    PageCache cache_;
    // Reads hold it shared while they use the file; close() holds it alone, so the file handle
    // is never released under a read that is still running. Every read writes it, so it has a
    // cache line to itself: the members every read only looks at (the cache's shards, the page
    // count, `closed_`) stay in the caches of all the threads that read.
    alignas(64) std::shared_mutex file_use_;
    alignas(64) std::atomic<bool> closed_{false};
};

}  // namespace sdf::infrastructure
