#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "domain/page_storage.h"
#include "infrastructure/page_buffer.h"
#include "infrastructure/page_cache_shard.h"

namespace sdf::infrastructure {

// The most recently used pages of one file, at most `capacity_pages` of them. With
// `holds_secrets` (decrypted pages), a page that leaves the cache is wiped as soon as no handle
// holds it any more: at once when nothing reads it, else when its last handle goes. Wiped buffers
// are kept for reuse, a few at a time, so that a walk through a large file does not allocate a
// buffer per page; and the idle buffers of a cache that is cleared go to a pool that every cache
// of the process draws from (at most kMaxPooledBuffers of each kind, plain or wiped), so that
// files opened one after another do not allocate their pages anew. Safe to use from several
// threads at once.
//
// A cache of many pages is split into shards (PageCacheShard), each page in the shard its number
// hashes to, each shard with its own lock and its own share of the capacity: threads that walk
// their own pages of the file take different locks, where one lock for all made them queue on
// every page. Each shard evicts its own least recently used page, so the cache as a whole keeps
// about, not exactly, the most recently used pages; a cache of fewer than 2 x kMinShardPages
// pages is one shard and keeps exactly those.
class PageCache {
public:
    // At most this many buffers of each kind (1 MB) wait in the pool of the process.
    static constexpr std::size_t kMaxPooledBuffers = 256;
    // A shard holds at least this many pages, and a cache has at most kMaxShards shards.
    static constexpr std::size_t kMinShardPages = 64;
    static constexpr std::size_t kMaxShards = 64;

    PageCache(std::size_t capacity_pages, bool holds_secrets);
    ~PageCache();

    PageCache(const PageCache&) = delete;
    PageCache& operator=(const PageCache&) = delete;

    std::size_t capacity_pages() const { return capacity_pages_; }
    std::size_t shard_count() const { return shard_count_; }

    // The cached page, marked most recently used; an empty handle when it is not cached.
    domain::PageHandle find(std::uint64_t page_number);
    // Whether the page is cached; its place in the recency order stays as it was.
    bool contains(std::uint64_t page_number) const;
    // A wiped buffer to fill for insert(page_number, ...).
    std::shared_ptr<PageBuffer> take_buffer(std::uint64_t page_number);
    // find(); when the page is not cached, also a wiped buffer to fill for it in `buffer`, as
    // take_buffer() gives (with one lock of the page's shard for both).
    domain::PageHandle find_or_take_buffer(std::uint64_t page_number,
                                           std::shared_ptr<PageBuffer>& buffer);
    // Caches a filled buffer as `page_number` and hands out its handle. When another thread
    // cached the page meanwhile, that copy is kept and handed out instead. Evicts the least
    // recently used pages of the page's shard beyond its share of the capacity.
    domain::PageHandle insert(std::uint64_t page_number, std::shared_ptr<PageBuffer> buffer);
    // Gives back a buffer taken for `page_number` that will not be inserted (its fill failed);
    // it is wiped.
    void give_back(std::uint64_t page_number, std::shared_ptr<PageBuffer> buffer);
    // Drops (and wipes) every page and every spare buffer.
    void clear();

    std::size_t cached_pages() const;

private:
    PageCacheShard& shard(std::uint64_t page_number) const;
    // A buffer from the pool of the process, else a new one.
    std::shared_ptr<PageBuffer> pooled_or_new_buffer() const;

    const std::size_t capacity_pages_;
    const bool holds_secrets_;
    const std::size_t shard_count_;  // a power of two
    const unsigned shard_shift_;     // 64 - log2(shard_count_)
    const std::unique_ptr<PageCacheShard[]> shards_;
};

}  // namespace sdf::infrastructure
