#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "application/arrow_c_abi.h"

namespace sdf::application {

// The most buffers an exported array has: validity, offsets or values, data.
inline constexpr std::size_t kMaxArrowBuffers = 3;

// An allocator whose resize leaves new bytes as they are: a buffer is grown ahead of the values
// written into it, and zeroing it first would cost a pass over every byte of every batch.
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() = default;
    template <typename U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
    template <typename U>
    void construct(U* place) noexcept {
        ::new (static_cast<void*>(place)) U;
    }
    template <typename U, typename... Args>
    void construct(U* place, Args&&... args) {
        ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
    }
};

// The bytes of one exported buffer.
using ArrowBufferBytes = std::vector<std::uint8_t, UninitializedAllocator<std::uint8_t>>;

// Fills `out` with an array that owns `buffers`, moved out of the span (at most
// kMaxArrowBuffers; an empty buffer is exported as a null pointer, as Arrow expects of an absent
// validity bitmap), and `children`, which it takes over: their release callbacks are then called
// by the release of `out`, unless a consumer has moved a child out (left its release null).
// `out`'s release frees everything it owns.
void export_array(std::int64_t length, std::int64_t null_count, std::span<ArrowBufferBytes> buffers,
                  std::vector<ArrowArray> children, ArrowArray* out);

// One key-value pair of a field's metadata.
struct ArrowMetadataEntry {
    std::string_view key;
    std::string_view value;
};

// Fills `out` with a schema node owning copies of its texts and taking over `children` as
// export_array does. `metadata` is encoded in Arrow's binary key-value form; none when empty.
void export_schema(std::string_view format, std::string_view name,
                   std::span<const ArrowMetadataEntry> metadata, std::int64_t flags,
                   std::vector<ArrowSchema> children, ArrowSchema* out);

}  // namespace sdf::application
