#include "application/batch_memory.h"

#include <algorithm>
#include <span>

#include "domain/huge_pages.h"

namespace sdf::application {

namespace {

// A region gains from huge pages only if it holds at least one whole one.
constexpr std::size_t kSmallestArena = 2 * domain::kHugePageSize;

}  // namespace

std::shared_ptr<BatchArena> BatchArena::create(std::size_t size) {
    if (size < kSmallestArena) {
        return nullptr;
    }
    return std::make_shared<BatchArena>(size);
}

BatchArena::BatchArena(std::size_t size) : begin_(nullptr), size_(size) {
    begin_ = RegionPool::instance().take(size_);
}

BatchArena::~BatchArena() {
    RegionPool::instance().give(begin_, size_);
}

std::uint8_t* BatchArena::take(std::size_t size) {
    // Rounds up to the next multiple of 64, so used_ = 100 starts the piece at 128.
    const std::size_t start = (used_ + kAlignment - 1) & ~(kAlignment - 1);
    // The rounding can pass the end, so start is checked first; the subtraction then cannot wrap,
    // nor can a huge size overflow a sum.
    if (start > size_ || size_ - start < size) {
        return nullptr;
    }
    used_ = start + size;
    return begin_ + start;
}

namespace {

void free_region(std::uint8_t* region) noexcept {
    ::operator delete (region, std::align_val_t{domain::kHugePageSize});
}

}  // namespace

RegionPool& RegionPool::instance() {
    static RegionPool* const pool = new RegionPool();
    return *pool;
}

RegionPool::~RegionPool() {
    release();
}

std::uint8_t* RegionPool::take(std::size_t& size) {
    size = (size + domain::kHugePageSize - 1) & ~(domain::kHugePageSize - 1);
    {
        const std::lock_guard lock(mutex_);
        expire(std::chrono::steady_clock::now());
        // The smallest region kept that fits and is not much larger than asked for; of equal
        // ones the last given back, whose pages were touched last.
        auto best = kept_.end();
        for (auto it = kept_.begin(); it != kept_.end(); ++it) {
            if (it->size >= size && it->size - it->size / 5 <= size &&
                (best == kept_.end() || it->size <= best->size)) {
                best = it;
            }
        }
        if (best != kept_.end()) {
            std::uint8_t* const region = best->region;
            size = best->size;
            retained_ -= size;
            kept_.erase(best);
            return region;
        }
        // None fits: as much memory kept goes first, so that the process never holds more,
        // kept and in use, than it did before.
        for (std::size_t freed = 0; freed < size && !kept_.empty();) {
            freed += kept_.front().size;
            retained_ -= kept_.front().size;
            free_region(kept_.front().region);
            kept_.erase(kept_.begin());
        }
    }
    auto* const region =
        static_cast<std::uint8_t*>(::operator new (size, std::align_val_t{domain::kHugePageSize}));
    domain::advise_huge_pages(std::span(region, size));
    return region;
}

void RegionPool::give(std::uint8_t* region, std::size_t size) noexcept {
    const auto now = std::chrono::steady_clock::now();
    {
        const std::lock_guard lock(mutex_);
        expire(now);
        if (size <= kRetainedBytes) {
            // Room for it: the regions given back longest ago go first.
            while (retained_ + size > kRetainedBytes) {
                retained_ -= kept_.front().size;
                free_region(kept_.front().region);
                kept_.erase(kept_.begin());
            }
            try {
                kept_.push_back({region, size, now});
                retained_ += size;
                return;
            } catch (const std::bad_alloc&) {
                // No memory to note it: freed at once.
            }
        }
    }
    free_region(region);
}

std::size_t RegionPool::retained() const {
    const std::lock_guard lock(mutex_);
    return retained_;
}

void RegionPool::release() noexcept {
    const std::lock_guard lock(mutex_);
    for (const Kept& kept : kept_) {
        free_region(kept.region);
    }
    kept_.clear();
    retained_ = 0;
}

void RegionPool::expire(std::chrono::steady_clock::time_point now) noexcept {
    const auto first_kept = std::find_if(kept_.begin(), kept_.end(), [&](const Kept& kept) {
        return now - kept.given_back <= kRetainFor;
    });
    for (auto it = kept_.begin(); it != first_kept; ++it) {
        retained_ -= it->size;
        free_region(it->region);
    }
    kept_.erase(kept_.begin(), first_kept);
}

}  // namespace sdf::application
