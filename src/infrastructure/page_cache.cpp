#include "infrastructure/page_cache.h"

#include <array>
#include <bit>
#include <mutex>
#include <vector>

#include "domain/secure_wipe.h"

namespace sdf::infrastructure {

namespace {

// Idle buffers shared by every cache of the process, each kind apart: a buffer made for
// decrypted pages is wiped before it comes here and stays with its kind.
class BufferPool {
public:
    // Returns null when no idle buffer of this kind is left; the caller then allocates one.
    std::shared_ptr<PageBuffer> take(bool holds_secrets) {
        const std::lock_guard lock(mutex_);
        // The flag itself is the index: false picks list 0 (plain pages), true picks list 1
        // (decrypted ones).
        std::vector<std::shared_ptr<PageBuffer>>& idle = idle_[holds_secrets];
        if (idle.empty()) {
            return nullptr;
        }
        std::shared_ptr<PageBuffer> buffer = std::move(idle.back());
        idle.pop_back();
        return buffer;
    }

    // Keeps the buffers with no other owner, up to the bound; the others are left to `buffers`.
    void give(std::vector<std::shared_ptr<PageBuffer>>& buffers, std::size_t most) {
        const std::lock_guard lock(mutex_);
        for (std::shared_ptr<PageBuffer>& buffer : buffers) {
            std::vector<std::shared_ptr<PageBuffer>>& idle = idle_[buffer->holds_secrets];
            // A count above one means a handle still reads the bytes, and reusing the buffer would
            // change a page under its reader. The bound applies to each kind separately.
            if (buffer.use_count() == 1 && idle.size() < most) {
                buffer->wipe();
                idle.push_back(std::move(buffer));
            }
        }
    }

private:
    std::mutex mutex_;
    std::array<std::vector<std::shared_ptr<PageBuffer>>, 2> idle_;
};

// Never destroyed: a cache may still be cleared while the process exits.
BufferPool& buffer_pool() {
    static BufferPool* const pool = new BufferPool;
    return *pool;
}

// The most shards, a power of two, that give each at least kMinShardPages pages.
std::size_t shards_for(std::size_t capacity_pages) {
    const std::size_t most = std::max<std::size_t>(1, capacity_pages / PageCache::kMinShardPages);
    return std::bit_floor(std::min(most, PageCache::kMaxShards));
}

}  // namespace

// Runs when the last owner lets go, which may be a handle that outlived the cache.
PageBuffer::~PageBuffer() {
    wipe();
}

void PageBuffer::wipe() {
    if (holds_secrets) {
        domain::secure_wipe(bytes.data(), bytes.size());
    }
}

PageCache::PageCache(std::size_t capacity_pages, bool holds_secrets)
    : capacity_pages_(capacity_pages),
      holds_secrets_(holds_secrets),
      shard_count_(shards_for(capacity_pages)),
      shard_shift_(64 - static_cast<unsigned>(std::countr_zero(shard_count_))),
      shards_(std::make_unique<PageCacheShard[]>(shard_count_)) {
    // The capacity is shared out whole: the first shards take one page more than the others.
    for (std::size_t i = 0; i < shard_count_; ++i) {
        shards_[i].set_capacity(capacity_pages / shard_count_ +
                                (i < capacity_pages % shard_count_ ? 1 : 0));
    }
}

PageCache::~PageCache() {
    clear();
}

PageCacheShard& PageCache::shard(std::uint64_t page_number) const {
    if (shard_count_ == 1) {
        return shards_[0];
    }
    // Fibonacci hashing by the top bits: neighbouring pages go to different shards, and two
    // threads that step through the file a fixed distance apart do not meet in one shard page
    // after page. (A shard's own index hashes by lower bits of the same product.)
    return shards_[static_cast<std::size_t>((page_number * 0x9E3779B97F4A7C15ull) >> shard_shift_)];
}

domain::PageHandle PageCache::find(std::uint64_t page_number) {
    return shard(page_number).find(page_number);
}

bool PageCache::contains(std::uint64_t page_number) const {
    return shard(page_number).contains(page_number);
}

std::shared_ptr<PageBuffer> PageCache::take_buffer(std::uint64_t page_number) {
    if (std::shared_ptr<PageBuffer> spare = shard(page_number).take_spare()) {
        return spare;
    }
    return pooled_or_new_buffer();
}

domain::PageHandle PageCache::find_or_take_buffer(std::uint64_t page_number,
                                                  std::shared_ptr<PageBuffer>& buffer) {
    domain::PageHandle found = shard(page_number).find_or_take_spare(page_number, buffer);
    if (found.data() == nullptr && !buffer) {
        buffer = pooled_or_new_buffer();
    }
    return found;
}

std::shared_ptr<PageBuffer> PageCache::pooled_or_new_buffer() const {
    if (std::shared_ptr<PageBuffer> pooled = buffer_pool().take(holds_secrets_)) {
        return pooled;
    }
    return std::make_shared<PageBuffer>(holds_secrets_);
}

domain::PageHandle PageCache::insert(std::uint64_t page_number,
                                     std::shared_ptr<PageBuffer> buffer) {
    return shard(page_number).insert(page_number, std::move(buffer));
}

void PageCache::give_back(std::uint64_t page_number, std::shared_ptr<PageBuffer> buffer) {
    shard(page_number).give_back(std::move(buffer));
}

void PageCache::clear() {
    std::vector<std::shared_ptr<PageBuffer>> released;
    for (std::size_t i = 0; i < shard_count_; ++i) {
        shards_[i].drain(released);
    }
    // Buffers still read by a handle stay out of the pool, and go (wiped) with their last handle.
    buffer_pool().give(released, kMaxPooledBuffers);
}

std::size_t PageCache::cached_pages() const {
    std::size_t cached = 0;
    for (std::size_t i = 0; i < shard_count_; ++i) {
        cached += shards_[i].cached_pages();
    }
    return cached;
}

}  // namespace sdf::infrastructure
