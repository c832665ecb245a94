#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "domain/bytes.h"

namespace sdf::parsing {

// layout: docs/FORMAT.md, section "Keys"
//
// The key of an index (SysIndexKey) or of a foreign key (SysConstraintKey): one entry per key
// column, in key order.
//
//   offset 0    1 byte    the column's catalog ordinal (SysObjectOrdinal of its column record)
//   offset 1    19 bytes  not interpreted; the column's type code sits in bits 14-22 of the
//                         little-endian u32 at offset 0
namespace key_entry {
inline constexpr std::size_t kSize = 20;
inline constexpr std::size_t kOrdinalOffset = 0;
}  // namespace key_entry

// The catalog ordinals of the key's columns, in key order; no value when the bytes are empty or
// are not a whole number of entries.
std::optional<std::vector<std::uint16_t>> key_column_ordinals(domain::ByteSpan key);

}  // namespace sdf::parsing
