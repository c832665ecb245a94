#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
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
    // Set by whoever fills the buffer, before it is inserted: whether the page's checksum held.
    bool checksum_ok = true;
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
    static constexpr std::uint32_t kNoSlot = 0xFFFFFFFF;
    // At most this many wiped buffers wait for reuse in one cache.
    static constexpr std::size_t kMaxSpareBuffers = 16;

    // A cached page in its slot, linked to its neighbours in the recency order by slot number.
    struct Entry {
        std::uint64_t page_number = 0;
        std::shared_ptr<PageBuffer> buffer;
        std::uint32_t newer = kNoSlot;
        std::uint32_t older = kNoSlot;
    };

    static domain::PageHandle handle_of(const std::shared_ptr<PageBuffer>& buffer);
    // The slot holding `page_number`; kNoSlot when it is not cached. Caller holds the lock.
    std::uint32_t slot_of(std::uint64_t page_number) const;
    // Where `page_number` is, or would go, in the bucket array (which is not empty).
    std::size_t bucket_of(std::uint64_t page_number) const;
    // The index and the recency order, kept by the caller, who holds the lock.
    void index(std::uint64_t page_number, std::uint32_t slot);
    void unindex(std::uint64_t page_number);
    void link_newest(std::uint32_t slot);
    void unlink(std::uint32_t slot);
    // Caller holds the lock. Buffers still read elsewhere go to `released` (freed, and so wiped,
    // after the lock is let go); idle ones are wiped and kept as spares.
    void evict_beyond(std::size_t pages, std::vector<std::shared_ptr<PageBuffer>>& released);
    void recycle(std::shared_ptr<PageBuffer> buffer,
                 std::vector<std::shared_ptr<PageBuffer>>& released);

    const std::size_t capacity_pages_;
    const bool holds_secrets_;
    mutable std::mutex mutex_;
    // Pages live in slots, found through an open-addressing index (linear probing, at most half
    // full, a bucket holding slot + 1 or 0 for none): a page cached or dropped allocates nothing
    // once the cache has grown.
    std::vector<Entry> slots_;
    std::vector<std::uint32_t> free_slots_;
    std::vector<std::uint32_t> buckets_;
    std::size_t cached_ = 0;
    std::uint32_t newest_ = kNoSlot;  // the ends of the recency order
    std::uint32_t oldest_ = kNoSlot;
    std::vector<std::shared_ptr<PageBuffer>> spare_;
};

}  // namespace sdf::infrastructure
