#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "domain/page_storage.h"
#include "infrastructure/page_buffer.h"

namespace sdf::infrastructure {

// The most recently used pages of one part of a page cache, at most `capacity_pages` of them,
// under a lock of its own: the cache spreads the file's pages over several shards so that
// threads walking different pages do not queue on one lock. Within a shard the order is exact:
// the least recently used page leaves first. Wiped buffers of pages that left are kept for
// reuse, a few at a time. Safe to use from several threads at once.
class alignas(64) PageCacheShard {
public:
    // At most this many wiped buffers wait for reuse in one shard: a walk's read gives each
    // shard about as many buffers back (the pages it evicts) as it takes, a read-ahead a few.
    static constexpr std::size_t kMaxSpareBuffers = 4;

    PageCacheShard() = default;
    PageCacheShard(const PageCacheShard&) = delete;
    PageCacheShard& operator=(const PageCacheShard&) = delete;

    // Set once, before the shard is shared.
    void set_capacity(std::size_t capacity_pages) { capacity_pages_ = capacity_pages; }

    // The cached page, marked most recently used; an empty handle when it is not cached.
    domain::PageHandle find(std::uint64_t page_number);
    // Whether the page is cached; its place in the recency order stays as it was.
    bool contains(std::uint64_t page_number) const;
    // A spare buffer, or none.
    std::shared_ptr<PageBuffer> take_spare();
    // find(), and when the page is not cached, a spare buffer (or none) in `spare`: the two under
    // one lock, as a read that misses needs both.
    domain::PageHandle find_or_take_spare(std::uint64_t page_number,
                                          std::shared_ptr<PageBuffer>& spare);
    // Caches a filled buffer as `page_number` and hands out its handle; a copy cached meanwhile
    // is kept and handed out instead. Evicts the least recently used pages beyond the capacity.
    domain::PageHandle insert(std::uint64_t page_number, std::shared_ptr<PageBuffer> buffer);
    // Takes back a buffer that will not be inserted; it is wiped.
    void give_back(std::shared_ptr<PageBuffer> buffer);
    // Moves every cached and spare buffer to `released` and forgets them; the shard's own
    // memory goes too.
    void drain(std::vector<std::shared_ptr<PageBuffer>>& released);

    std::size_t cached_pages() const;

private:
    static constexpr std::uint32_t kNoSlot = 0xFFFFFFFF;

    // A cached page in its slot, linked to its neighbours in the recency order by slot number.
    struct Entry {
        std::uint64_t page_number = 0;
        std::shared_ptr<PageBuffer> buffer;
        std::uint32_t newer = kNoSlot;
        std::uint32_t older = kNoSlot;
    };

    // find() for a caller that holds the lock.
    domain::PageHandle find_locked(std::uint64_t page_number);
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

    std::size_t capacity_pages_ = 0;
    mutable std::mutex mutex_;
    // Pages live in slots, found through an open-addressing index (linear probing, at most half
    // full, a bucket holding slot + 1 or 0 for none): a page cached or dropped allocates nothing
    // once the shard has grown.
    std::vector<Entry> slots_;
    std::vector<std::uint32_t> free_slots_;
    std::vector<std::uint32_t> buckets_;
    std::size_t cached_ = 0;
    std::uint32_t newest_ = kNoSlot;  // the ends of the recency order
    std::uint32_t oldest_ = kNoSlot;
    std::vector<std::shared_ptr<PageBuffer>> spare_;
};

}  // namespace sdf::infrastructure
