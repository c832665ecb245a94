#pragma once

#include <optional>
#include <string>

#include "domain/bytes.h"
#include "parsing/i_catalog_row_decoder.h"
#include "parsing/record_layout.h"

namespace sdf::parsing {

// layout: docs/FORMAT.md, section "The system catalog"
//
// A catalog record (one row of the system catalog, fragments already joined) is a record of the
// form drawn in record_layout.h over the catalog's 38 columns (9 of them bits, 10 variable), which
// puts its fields here:
//
//   offset 0    4 bytes   not interpreted
//   offset 4    5 bytes   null bitmap; ordinals of 40 and above count as null
//   offset 9    2 bytes   bit values (SysColumnNullable, SysIndexUnique, ...)
//   offset 11   58 bytes  fixed area: every fixed-width catalog column in table order, for every
//                         kind of object; the first is the object kind code (u16)
//   offset 69   20 bytes  variable offset array; entry 0 is not read, the first variable column
//                         starts at 0
//   offset 89   ...       variable data; the last variable column runs to the record end
//
// Every kind of object (table, column, index, constraint) shares this layout; a column that does
// not apply to a kind still takes its place in the fixed area. The engine stores names one byte
// per character whenever it can.

// The layout of every catalog record, computed once.
const RecordLayout& catalog_record_layout();

// Decodes catalog records into the fields the table catalog needs. Stateless.
class CatalogRowDecoder : public ICatalogRowDecoder {
public:
    std::optional<CatalogRecord> decode(domain::ByteSpan record) const override;

private:
    // Fills `out` from `record`; false when the record is unusable (`out` then partly filled).
    static bool decode_into(domain::ByteSpan record, CatalogRecord& out);
    // A name as UTF-8: one byte per character up to the first zero byte, or UTF-16LE up to the
    // first zero unit.
    static std::string read_catalog_string(domain::ByteSpan field, bool single_byte);
};

}  // namespace sdf::parsing
