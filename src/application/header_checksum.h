#pragma once

#include <cstdint>

#include "domain/bytes.h"

namespace sdf::application {

// The checksum stored in the first four bytes of the header page, computed over the page with
// those four bytes zero: two running sums of little-endian 16-bit words in 32-bit arithmetic
// that wraps, folded to 16 bits (0xFFFF read as 0), combined as s1 * 0xFFFF + s2.
std::uint32_t header_checksum(domain::ByteSpan bytes);

}  // namespace sdf::application
