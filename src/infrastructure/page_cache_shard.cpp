/*
 * Keeps a bounded set of page buffers in recency order, with all state behind one mutex. A page's
 * number leads through a hash index to a slot, and the slots are chained by number from newest to
 * oldest. A lookup moves its page to the newest end; an insert links and indexes the page first,
 * then evicts from the oldest end until the count fits. Buffers that leave are wiped and kept as
 * spares when nothing else owns them, and otherwise go to a `released` list that is freed outside
 * the lock. The index, the chain and the slots must change together under one hold of the lock.
 */
#include "infrastructure/page_cache_shard.h"

#include <algorithm>
#include <iterator>

namespace sdf::infrastructure {

// The mask works because the bucket count is a power of two: it starts at 16 and doubles. The
// cache picks a shard by the top bits of the same product, which pages of one shard share, so the
// bucket comes from the bits from 32 up.
std::size_t PageCacheShard::bucket_of(std::uint64_t page_number) const {
    // Fibonacci hashing: neighbouring page numbers land far apart.
    const std::size_t mask = buckets_.size() - 1;
    return static_cast<std::size_t>((page_number * 0x9E3779B97F4A7C15ull) >> 32) & mask;
}

std::uint32_t PageCacheShard::slot_of(std::uint64_t page_number) const {
    if (buckets_.empty()) {
        return kNoSlot;
    }
    const std::size_t mask = buckets_.size() - 1;
    // The probe ends because at least half of the buckets are empty; an empty one proves the page
    // is absent, since removal leaves no gaps in a chain.
    for (std::size_t b = bucket_of(page_number);; b = (b + 1) & mask) {
        const std::uint32_t held = buckets_[b];
        if (held == 0) {
            return kNoSlot;
        }
        if (slots_[held - 1].page_number == page_number) {
            return held - 1;
        }
    }
}

void PageCacheShard::index(std::uint64_t page_number, std::uint32_t slot) {
    // Counts the page about to be added: with 16 buckets the ninth gives 2 * 9 = 18 > 16, so the
    // array grows to 32 first. An empty array grows to 16 on the first page.
    if (2 * (cached_ + 1) > buckets_.size()) {
        std::vector<std::uint32_t> old = std::move(buckets_);
        buckets_.assign(std::max<std::size_t>(16, 2 * old.size()), 0);
        const std::size_t mask = buckets_.size() - 1;
        // A new mask changes each page's bucket, so all are placed again; slot numbers stay the
        // same, and the recency links with them.
        for (const std::uint32_t held : old) {
            if (held != 0) {
                std::size_t b = bucket_of(slots_[held - 1].page_number);
                while (buckets_[b] != 0) {
                    b = (b + 1) & mask;
                }
                buckets_[b] = held;
            }
        }
    }
    const std::size_t mask = buckets_.size() - 1;
    std::size_t b = bucket_of(page_number);
    while (buckets_[b] != 0) {
        b = (b + 1) & mask;
    }
    buckets_[b] = slot + 1;
    ++cached_;
}

// The page must be indexed and its slot must still carry its number: the search has no stop at an
// empty bucket.
void PageCacheShard::unindex(std::uint64_t page_number) {
    const std::size_t mask = buckets_.size() - 1;
    std::size_t hole = bucket_of(page_number);
    while (slots_[buckets_[hole] - 1].page_number != page_number) {
        hole = (hole + 1) & mask;
    }
    // Entries after the hole that could not sit where they belong move back into it, so that
    // every entry stays reachable from its own bucket without a gap.
    for (std::size_t next = (hole + 1) & mask; buckets_[next] != 0; next = (next + 1) & mask) {
        const std::size_t home = bucket_of(slots_[buckets_[next] - 1].page_number);
        // Distances are taken modulo the array size, so wrapped chains work. With 16 buckets, hole
        // 3 and next 5, an entry whose home is 3 moves (2 >= 2), while one whose home is 4 stays
        // (1 < 2), as bucket 3 lies before its home and a probe would miss it there.
        if (((next - home) & mask) >= ((next - hole) & mask)) {
            buckets_[hole] = buckets_[next];
            hole = next;
        }
    }
    buckets_[hole] = 0;
    --cached_;
}

void PageCacheShard::link_newest(std::uint32_t slot) {
    Entry& entry = slots_[slot];
    entry.newer = kNoSlot;
    entry.older = newest_;
    if (newest_ != kNoSlot) {
        slots_[newest_].newer = slot;
    } else {
        oldest_ = slot;
    }
    newest_ = slot;
}

// A missing neighbour means the slot is an end of the order, so `newest_` or `oldest_` is updated
// in place of that neighbour's link.
void PageCacheShard::unlink(std::uint32_t slot) {
    Entry& entry = slots_[slot];
    (entry.newer != kNoSlot ? slots_[entry.newer].older : newest_) = entry.older;
    (entry.older != kNoSlot ? slots_[entry.older].newer : oldest_) = entry.newer;
    entry.newer = kNoSlot;
    entry.older = kNoSlot;
}

domain::PageHandle PageCacheShard::find(std::uint64_t page_number) {
    const std::lock_guard lock(mutex_);
    return find_locked(page_number);
}

domain::PageHandle PageCacheShard::find_locked(std::uint64_t page_number) {
    const std::uint32_t slot = slot_of(page_number);
    if (slot == kNoSlot) {
        return {};
    }
    if (slot != newest_) {
        unlink(slot);
        link_newest(slot);
    }
    // Made under the lock, so the handle already counts as an owner when a later eviction checks
    // the buffer.
    return handle_of(slots_[slot].buffer);
}

domain::PageHandle PageCacheShard::find_or_take_spare(std::uint64_t page_number,
                                                      std::shared_ptr<PageBuffer>& spare) {
    const std::lock_guard lock(mutex_);
    domain::PageHandle found = find_locked(page_number);
    // On a hit, or with no spare left, `spare` is not touched.
    if (found.data() == nullptr && !spare_.empty()) {
        spare = std::move(spare_.back());
        spare_.pop_back();
    }
    return found;
}

bool PageCacheShard::contains(std::uint64_t page_number) const {
    const std::lock_guard lock(mutex_);
    return slot_of(page_number) != kNoSlot;
}

std::shared_ptr<PageBuffer> PageCacheShard::take_spare() {
    const std::lock_guard lock(mutex_);
    if (spare_.empty()) {
        return nullptr;
    }
    std::shared_ptr<PageBuffer> buffer = std::move(spare_.back());
    spare_.pop_back();
    return buffer;
}

domain::PageHandle PageCacheShard::insert(std::uint64_t page_number,
                                          std::shared_ptr<PageBuffer> buffer) {
    // Declared outside the locked block, so buffers dropped here are freed, and wiped if need be,
    // after the lock is let go.
    std::vector<std::shared_ptr<PageBuffer>> released;
    domain::PageHandle handle;
    {
        const std::lock_guard lock(mutex_);
        if (const std::uint32_t found = slot_of(page_number); found != kNoSlot) {
            if (found != newest_) {
                unlink(found);
                link_newest(found);
            }
            handle = handle_of(slots_[found].buffer);
            recycle(std::move(buffer), released);
        } else {
            // Taken before the buffer is moved into its slot. With a capacity of 0 nothing is
            // cached and the handle alone keeps the buffer alive.
            handle = handle_of(buffer);
            if (capacity_pages_ > 0) {
                std::uint32_t slot = 0;
                if (!free_slots_.empty()) {
                    slot = free_slots_.back();
                    free_slots_.pop_back();
                } else {
                    // Reached only when every slot is in use; as eviction follows each insert, the
                    // slots number at most one more than the capacity.
                    slot = static_cast<std::uint32_t>(slots_.size());
                    slots_.emplace_back();
                }
                slots_[slot].page_number = page_number;
                slots_[slot].buffer = std::move(buffer);
                link_newest(slot);
                index(page_number, slot);
                evict_beyond(capacity_pages_, released);
            }
        }
    }
    return handle;
}

void PageCacheShard::give_back(std::shared_ptr<PageBuffer> buffer) {
    // Declared before the lock, so it is destroyed after the lock is released.
    std::vector<std::shared_ptr<PageBuffer>> released;
    const std::lock_guard lock(mutex_);
    recycle(std::move(buffer), released);
}

void PageCacheShard::drain(std::vector<std::shared_ptr<PageBuffer>>& released) {
    const std::lock_guard lock(mutex_);
    for (Entry& entry : slots_) {
        // A slot on the free list has no buffer, because eviction moved it out.
        if (entry.buffer) {
            released.push_back(std::move(entry.buffer));
        }
    }
    released.insert(released.end(), std::make_move_iterator(spare_.begin()),
                    std::make_move_iterator(spare_.end()));
    // The memory of the slots and the index goes too: a cleared cache holds nothing.
    std::vector<Entry>().swap(slots_);
    std::vector<std::uint32_t>().swap(free_slots_);
    std::vector<std::uint32_t>().swap(buckets_);
    std::vector<std::shared_ptr<PageBuffer>>().swap(spare_);
    // The capacity is kept, so the shard can be filled again from empty.
    cached_ = 0;
    newest_ = kNoSlot;
    oldest_ = kNoSlot;
}

std::size_t PageCacheShard::cached_pages() const {
    const std::lock_guard lock(mutex_);
    return cached_;
}

void PageCacheShard::evict_beyond(std::size_t pages,
                                  std::vector<std::shared_ptr<PageBuffer>>& released) {
    while (cached_ > pages) {
        const std::uint32_t slot = oldest_;
        Entry& oldest = slots_[slot];
        // The index finds the entry through the page number in its slot, so this comes before the
        // slot is freed for reuse.
        unindex(oldest.page_number);
        unlink(slot);
        // Moved, not copied, all the way into recycle(): an extra reference would make an idle
        // buffer look as if it were still being read.
        std::shared_ptr<PageBuffer> buffer = std::move(oldest.buffer);
        free_slots_.push_back(slot);
        recycle(std::move(buffer), released);
    }
}

void PageCacheShard::recycle(std::shared_ptr<PageBuffer> buffer,
                             std::vector<std::shared_ptr<PageBuffer>>& released) {
    // Only the shard can hand out new references to its pages, and it holds the lock: a count of
    // one cannot grow behind our back.
    if (buffer.use_count() == 1 && spare_.size() < kMaxSpareBuffers) {
        buffer->wipe();
        spare_.push_back(std::move(buffer));
        return;
    }
    // Still read by a handle (wiped when that handle goes), or one spare too many (wiped now).
    released.push_back(std::move(buffer));
}

}  // namespace sdf::infrastructure
