#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "domain/bytes.h"

namespace sdf::parsing {

enum class CatalogObjectKind { Table = 0, Column = 1, Index = 2, Constraint = 3, Other = 4 };

// The fields of one catalog record that the table catalog needs. A field is present when its
// column applies to the record's kind, lies inside the record and is not null.
struct CatalogRecord {
    CatalogObjectKind kind = CatalogObjectKind::Other;
    std::optional<std::string> owner;  // for a column: its table's name
    std::optional<std::string> name;
    std::optional<std::uint16_t> ordinal;
    std::optional<std::uint32_t> table_page_id;
    std::optional<std::uint16_t> column_type;
    std::optional<std::uint16_t> column_size;
    std::optional<std::uint8_t> column_precision;
    std::optional<std::uint8_t> column_scale;
};

// Decodes one raw catalog record; never throws for malformed bytes.
class ICatalogRowDecoder {
public:
    virtual ~ICatalogRowDecoder() = default;
    virtual std::optional<CatalogRecord> decode(domain::ByteSpan record) const = 0;
};

}  // namespace sdf::parsing
