#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace sdf::application {

// One region of memory that the buffers of a batch are carved from, in the order they ask,
// freed when the last buffer carved from it is. A batch of Arrow columns is filled once and
// handed over whole, so its buffers can share one allocation: a region large enough is backed
// by 2 MB pages (domain::advise_huge_pages), and filling it costs a page fault per 2 MB instead
// of one per 4 KB of every buffer. A consumer that keeps one column of a batch keeps the whole
// region, as Arrow's own readers keep a record batch's body.
//
// A region's memory is taken from, and given back to, the process's RegionPool, which keeps
// regions given back for the batches after them.
class BatchArena {
public:
    // Every buffer starts at a multiple of this (Arrow's recommended alignment).
    static constexpr std::size_t kAlignment = 64;

    // A region of `size` bytes; null when it is too small to gain from one (the buffers then
    // come from the heap, as they would without it).
    static std::shared_ptr<BatchArena> create(std::size_t size);

    explicit BatchArena(std::size_t size);
    ~BatchArena();
    BatchArena(const BatchArena&) = delete;
    BatchArena& operator=(const BatchArena&) = delete;

    // `size` bytes at a kAlignment boundary, or null when the region has no room left for them.
    // Only one thread carves from a region.
    std::uint8_t* take(std::size_t size);
    bool holds(const void* pointer) const {
        const auto* byte = static_cast<const std::uint8_t*>(pointer);
        return byte >= begin_ && byte < begin_ + size_;
    }

private:
    std::uint8_t* begin_;
    std::size_t size_;  // the region's whole size, at least the size asked for
    std::size_t used_ = 0;
};

// The memory of the batch regions, kept for reuse once given back, as a general allocator keeps
// memory it is given back. Memory new to the process costs a page fault per page (or per huge
// page), and the kernel zeroes each page it hands out (on some virtual machines it must first get
// it back from the host): a table read into batches whose regions had just been freed by the
// read before spent a third of its time there. A region given back is kept for at most
// kRetainFor and while the regions kept hold at most kRetainedBytes in all; each call frees the
// regions kept longer than that (a process that reads no more batches keeps them until it
// does, or until release). A region is reused for a request of between 4/5 of its size and its
// size; a request that none fits first frees regions kept of at least its size, so that the
// memory kept and in use is never more than the process held before. Thread-safe.
class RegionPool {
public:
    static constexpr std::size_t kRetainedBytes = std::size_t{512} << 20;
    static constexpr std::chrono::milliseconds kRetainFor{10'000};

    // The pool of the process (never destroyed: regions may be given back during exit).
    static RegionPool& instance();

    // A region of at least `size` bytes, aligned to a huge page and advised to be backed by huge
    // pages; `size` becomes its whole size (a multiple of the huge page size).
    std::uint8_t* take(std::size_t& size);
    // Gives back a region that take returned, with the size it set.
    void give(std::uint8_t* region, std::size_t size) noexcept;
    // The bytes of the regions kept.
    std::size_t retained() const;
    // Frees every region kept.
    void release() noexcept;

    RegionPool() = default;
    ~RegionPool();
    RegionPool(const RegionPool&) = delete;
    RegionPool& operator=(const RegionPool&) = delete;

private:
    struct Kept {
        std::uint8_t* region;
        std::size_t size;
        std::chrono::steady_clock::time_point given_back;
    };
    // Frees the regions kept longer than kRetainFor. Needs the lock.
    void expire(std::chrono::steady_clock::time_point now) noexcept;

    mutable std::mutex mutex_;
    std::vector<Kept> kept_;  // in the order they were given back
    std::size_t retained_ = 0;
};

// An allocator for the bytes of an Arrow buffer. Its resize leaves new bytes as they are: a
// buffer is grown ahead of the values written into it, and zeroing it first would cost a pass
// over every byte of every batch. Given a region, it carves from it while the region has room
// (what is given back to the region stays in it until the region is freed); otherwise, and
// without a region, it uses the heap. A buffer's allocator moves with its bytes, so that the
// region lives as long as they do.
template <typename T>
class BufferAllocator {
public:
    using value_type = T;
    using propagate_on_container_move_assignment = std::true_type;
    using propagate_on_container_swap = std::true_type;
    using is_always_equal = std::false_type;

    BufferAllocator() = default;
    explicit BufferAllocator(std::shared_ptr<BatchArena> arena) : arena_(std::move(arena)) {}
    template <typename U>
    BufferAllocator(const BufferAllocator<U>& other) noexcept : arena_(other.arena()) {}

    T* allocate(std::size_t count) {
        if (arena_) {
            if (std::uint8_t* carved = arena_->take(count * sizeof(T))) {
                return reinterpret_cast<T*>(carved);
            }
        }
        return std::allocator<T>().allocate(count);
    }
    void deallocate(T* pointer, std::size_t count) noexcept {
        if (arena_ && arena_->holds(pointer)) {
            return;
        }
        std::allocator<T>().deallocate(pointer, count);
    }
    template <typename U>
    void construct(U* place) noexcept {
        ::new (static_cast<void*>(place)) U;
    }
    template <typename U, typename... Args>
    void construct(U* place, Args&&... args) {
        ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
    }

    const std::shared_ptr<BatchArena>& arena() const { return arena_; }
    template <typename U>
    bool operator==(const BufferAllocator<U>& other) const {
        return arena_ == other.arena();
    }

private:
    std::shared_ptr<BatchArena> arena_;
};

// The bytes of one exported buffer.
using ArrowBufferBytes = std::vector<std::uint8_t, BufferAllocator<std::uint8_t>>;

}  // namespace sdf::application
