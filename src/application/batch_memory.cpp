/*
 * Hands out aligned pieces of one huge-page-aligned allocation by moving an offset forward; pieces
 * are not returned singly, and the whole region goes in the destructor.
 */
#include "application/batch_memory.h"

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

BatchArena::BatchArena(std::size_t size)
    : begin_(static_cast<std::uint8_t*>(
          ::operator new(size, std::align_val_t{domain::kHugePageSize}))),
      size_(size) {
    domain::advise_huge_pages(std::span(begin_, size_));
}

BatchArena::~BatchArena() {
    ::operator delete(begin_, std::align_val_t{domain::kHugePageSize});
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

}  // namespace sdf::application
