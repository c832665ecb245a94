#pragma once

#include "domain/bytes.h"
#include "domain/row_values.h"
#include "parsing/table_definition.h"

namespace sdf::parsing {

// Decodes the joined bytes of one user row into one value per column.
class IRowDecoder {
public:
    virtual ~IRowDecoder() = default;
    virtual domain::DecodedRow decode_row(const TableDefinition& table,
                                          domain::ByteSpan bytes) const = 0;
};

}  // namespace sdf::parsing
