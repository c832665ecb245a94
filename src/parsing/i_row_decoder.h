#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "domain/bytes.h"
#include "domain/row_values.h"
#include "parsing/i_record_value_sink.h"
#include "parsing/record_values.h"
#include "parsing/table_row_layout.h"

namespace sdf::parsing {

// Decodes the joined bytes of one user row.
class IRowDecoder : public ILongValueDecoder {
public:
    virtual ~IRowDecoder() = default;
    // One value per column of the table.
    virtual domain::DecodedRow decode_row(const TableRowLayout& layout,
                                          domain::ByteSpan bytes) const = 0;
    // The values `values` (indexes of a decoded row's values, as decode_row orders them) handed
    // to `sink` as they are stored, the k-th as target k; they are the values decode_row makes.
    virtual void decode_values(const TableRowLayout& layout, domain::ByteSpan bytes,
                               std::span<const std::size_t> values,
                               IRecordValueSink& sink) const = 0;
};

// The row as decode_row makes it, except that a damaged value (out of its type's range, or placed
// by offsets that do not add up) is left none and its fault, "column C: what", appended to
// `damaged` instead of ending the row: what a salvage keeps of such a row.
domain::DecodedRow decode_row_keeping_damage(const IRowDecoder& decoder,
                                             const TableRowLayout& layout, domain::ByteSpan bytes,
                                             std::vector<std::string>& damaged);

}  // namespace sdf::parsing
