#include "infrastructure/page_cache.h"

#include <iterator>

#include "domain/secure_wipe.h"

namespace sdf::infrastructure {

namespace {

// Idle buffers shared by every cache of the process, each kind apart: a buffer made for
// decrypted pages is wiped before it comes here and stays with its kind.
class BufferPool {
public:
    std::shared_ptr<PageBuffer> take(bool holds_secrets) {
        const std::lock_guard lock(mutex_);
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

}  // namespace

PageBuffer::~PageBuffer() {
    wipe();
}

void PageBuffer::wipe() {
    if (holds_secrets) {
        domain::secure_wipe(bytes.data(), bytes.size());
    }
}

PageCache::PageCache(std::size_t capacity_pages, bool holds_secrets)
    : capacity_pages_(capacity_pages), holds_secrets_(holds_secrets) {}

PageCache::~PageCache() {
    clear();
}

domain::PageHandle PageCache::handle_of(const std::shared_ptr<PageBuffer>& buffer) {
    return domain::PageHandle(std::shared_ptr<const std::uint8_t>(buffer, buffer->bytes.data()));
}

domain::PageHandle PageCache::find(std::uint64_t page_number) {
    const std::lock_guard lock(mutex_);
    const auto found = index_.find(page_number);
    if (found == index_.end()) {
        return {};
    }
    recency_.splice(recency_.begin(), recency_, found->second);
    return handle_of(found->second->second);
}

bool PageCache::contains(std::uint64_t page_number) const {
    const std::lock_guard lock(mutex_);
    return index_.contains(page_number);
}

std::shared_ptr<PageBuffer> PageCache::take_buffer() {
    {
        const std::lock_guard lock(mutex_);
        if (!spare_.empty()) {
            std::shared_ptr<PageBuffer> buffer = std::move(spare_.back());
            spare_.pop_back();
            return buffer;
        }
    }
    if (std::shared_ptr<PageBuffer> pooled = buffer_pool().take(holds_secrets_)) {
        return pooled;
    }
    return std::make_shared<PageBuffer>(holds_secrets_);
}

domain::PageHandle PageCache::insert(std::uint64_t page_number,
                                     std::shared_ptr<PageBuffer> buffer) {
    std::vector<std::shared_ptr<PageBuffer>> released;
    domain::PageHandle handle;
    {
        const std::lock_guard lock(mutex_);
        if (const auto found = index_.find(page_number); found != index_.end()) {
            recency_.splice(recency_.begin(), recency_, found->second);
            handle = handle_of(found->second->second);
            recycle(std::move(buffer), released);
        } else {
            handle = handle_of(buffer);
            if (capacity_pages_ > 0) {
                recency_.emplace_front(page_number, std::move(buffer));
                index_.emplace(page_number, recency_.begin());
                evict_beyond(capacity_pages_, released);
            }
        }
    }
    return handle;
}

void PageCache::give_back(std::shared_ptr<PageBuffer> buffer) {
    std::vector<std::shared_ptr<PageBuffer>> released;
    const std::lock_guard lock(mutex_);
    recycle(std::move(buffer), released);
}

void PageCache::clear() {
    std::vector<std::shared_ptr<PageBuffer>> released;
    {
        const std::lock_guard lock(mutex_);
        released.reserve(recency_.size() + spare_.size());
        for (Entry& entry : recency_) {
            released.push_back(std::move(entry.second));
        }
        recency_.clear();
        index_.clear();
        released.insert(released.end(), std::make_move_iterator(spare_.begin()),
                        std::make_move_iterator(spare_.end()));
        spare_.clear();
    }
    // Buffers still read by a handle stay out of the pool, and go (wiped) with their last handle.
    buffer_pool().give(released, kMaxPooledBuffers);
}

std::size_t PageCache::cached_pages() const {
    const std::lock_guard lock(mutex_);
    return index_.size();
}

void PageCache::evict_beyond(std::size_t pages,
                             std::vector<std::shared_ptr<PageBuffer>>& released) {
    while (index_.size() > pages) {
        Entry& oldest = recency_.back();
        index_.erase(oldest.first);
        std::shared_ptr<PageBuffer> buffer = std::move(oldest.second);
        recency_.pop_back();
        recycle(std::move(buffer), released);
    }
}

void PageCache::recycle(std::shared_ptr<PageBuffer> buffer,
                        std::vector<std::shared_ptr<PageBuffer>>& released) {
    // Only the cache can hand out new references, and it holds the lock: a count of one cannot
    // grow behind our back.
    if (buffer.use_count() == 1 && spare_.size() < kMaxSpareBuffers) {
        buffer->wipe();
        spare_.push_back(std::move(buffer));
        return;
    }
    // Still read by a handle (wiped when that handle goes), or one spare too many (wiped now).
    released.push_back(std::move(buffer));
}

}  // namespace sdf::infrastructure
