#pragma once

#include <optional>
#include <string>

#include "domain/bytes.h"
#include "parsing/i_catalog_row_decoder.h"

namespace sdf::parsing {

// A catalog record (one row of the system catalog, fragments already joined):
//
//   offset 0    4 bytes   not interpreted
//   offset 4    5 bytes   null bitmap: bit k (bit k % 8 of byte 4 + k / 8) set when the column
//                         with ordinal k is null; ordinals of 40 and above count as null
//   offset 9    2 bytes   not interpreted
//   offset 11   58 bytes  fixed area: every fixed-width catalog column in table order, for every
//                         kind of object; the first is the object kind code (u16)
//   offset 69   20 bytes  variable offset array: a u16 per variable-length column; entry k, top
//                         bit masked off, is where column k starts within the variable data
//   offset 89   ...       variable data; the last variable column runs to the record end
//
// Every kind of object (table, column, index, constraint) shares this layout; a column that does
// not apply to a kind still takes its place in the fixed area.
namespace catalog_record {
inline constexpr std::size_t kNullBitmapOffset = 4;
inline constexpr std::size_t kNullBitmapBits = 40;
inline constexpr std::size_t kMinSizeForNullBitmap = kNullBitmapOffset + kNullBitmapBits / 8;
inline constexpr std::size_t kFixedAreaOffset = 11;
inline constexpr std::size_t kMinSizeForKind = kFixedAreaOffset + 2;
// Each variable offset entry's low 15 bits are where its column starts; the top bit marks a text
// column stored one byte per character (Latin-1) instead of UTF-16LE. The engine stores names
// one byte per character whenever it can.
inline constexpr std::uint16_t kVariableOffsetMask = 0x7FFF;
inline constexpr std::uint16_t kSingleByteTextFlag = 0x8000;
}  // namespace catalog_record

// Decodes catalog records into the fields the table catalog needs. Stateless.
class CatalogRowDecoder : public ICatalogRowDecoder {
public:
    std::optional<CatalogRecord> decode(domain::ByteSpan record) const override;

private:
    // A name as UTF-8: one byte per character up to the first zero byte, or UTF-16LE up to the
    // first zero unit.
    static std::string read_catalog_string(domain::ByteSpan field, bool single_byte);
};

}  // namespace sdf::parsing
