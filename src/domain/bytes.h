#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace sdf::domain {

// Read-only view of bytes owned elsewhere (a cached page, a row buffer).
using ByteSpan = std::span<const std::uint8_t>;
// Bytes owned by the holder.
using ByteVector = std::vector<std::uint8_t>;

}  // namespace sdf::domain
