#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "domain/page_storage.h"

namespace sdf::infrastructure {

// One page's bytes on the heap, left unset until a read fills them. A buffer made to hold a
// decrypted page is wiped when it is freed or reused; a plain page holds nothing the file does
// not, so its buffer is neither zeroed first nor wiped after.
struct PageBuffer {
    explicit PageBuffer(bool holds_secrets) : holds_secrets(holds_secrets) {}
    PageBuffer(const PageBuffer&) = delete;
    PageBuffer& operator=(const PageBuffer&) = delete;
    ~PageBuffer();
    // Wipes the bytes if they may be secret.
    void wipe();

    const bool holds_secrets;
    std::array<std::uint8_t, domain::kPageSize> bytes;
};

// The most recently used pages of one file, at most `capacity_pages` of them. With
// `holds_secrets` (decrypted pages), a page that leaves the cache is wiped as soon as no handle
// holds it any more: at once when nothing reads it, else when its last handle goes. Wiped buffers
// are kept for reuse, a few at a time, so that a walk through a large file does not allocate a
// buffer per page; and the idle buffers of a cache that is cleared go to a pool that every cache
// of the process draws from (at most kMaxPooledBuffers of each kind, plain or wiped), so that
// files opened one after another do not allocate their pages anew. Safe to use from several
// threads at once.
class PageCache {
public:
    // At most this many buffers of each kind (1 MB) wait in the pool of the process.
    static constexpr std::size_t kMaxPooledBuffers = 256;

    PageCache(std::size_t capacity_pages, bool holds_secrets);
    ~PageCache();

    PageCache(const PageCache&) = delete;
    PageCache& operator=(const PageCache&) = delete;

    std::size_t capacity_pages() const { return capacity_pages_; }

    // The cached page, marked most recently used; an empty handle when it is not cached.
    domain::PageHandle find(std::uint64_t page_number);
    // Whether the page is cached; its place in the recency order stays as it was.
    bool contains(std::uint64_t page_number) const;
    // A wiped buffer to fill for insert().
    std::shared_ptr<PageBuffer> take_buffer();
    // Caches a filled buffer as `page_number` and hands out its handle. When another thread
    // cached the page meanwhile, that copy is kept and handed out instead. Evicts the least
    // recently used pages beyond the capacity.
    domain::PageHandle insert(std::uint64_t page_number, std::shared_ptr<PageBuffer> buffer);
    // Gives back a buffer that will not be inserted (its fill failed); it is wiped.
    void give_back(std::shared_ptr<PageBuffer> buffer);
    // Drops (and wipes) every page and every spare buffer.
    void clear();

    std::size_t cached_pages() const;

private:
    using Entry = std::pair<std::uint64_t, std::shared_ptr<PageBuffer>>;
    // At most this many wiped buffers wait for reuse in one cache.
    static constexpr std::size_t kMaxSpareBuffers = 16;

    static domain::PageHandle handle_of(const std::shared_ptr<PageBuffer>& buffer);
    // Caller holds the lock. Buffers still read elsewhere go to `released` (freed, and so wiped,
    // after the lock is let go); idle ones are wiped and kept as spares.
    void evict_beyond(std::size_t pages, std::vector<std::shared_ptr<PageBuffer>>& released);
    void recycle(std::shared_ptr<PageBuffer> buffer,
                 std::vector<std::shared_ptr<PageBuffer>>& released);

    const std::size_t capacity_pages_;
    const bool holds_secrets_;
    mutable std::mutex mutex_;
    std::list<Entry> recency_;  // most recently used first
    std::unordered_map<std::uint64_t, std::list<Entry>::iterator> index_;
    std::vector<std::shared_ptr<PageBuffer>> spare_;
};

}  // namespace sdf::infrastructure
