#pragma once

#include "domain/bytes.h"
#include "domain/row_values.h"
#include "parsing/table_row_layout.h"

namespace sdf::parsing {

// Decodes the joined bytes of one user row into one value per column.
class IRowDecoder {
public:
    virtual ~IRowDecoder() = default;
    virtual domain::DecodedRow decode_row(const TableRowLayout& layout,
                                          domain::ByteSpan bytes) const = 0;
};

}  // namespace sdf::parsing
