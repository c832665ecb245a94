#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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
    std::size_t size_;
    std::size_t used_ = 0;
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
