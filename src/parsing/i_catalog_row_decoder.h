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
    std::optional<bool> column_nullable;
    std::optional<std::uint16_t> column_auto_type;  // 0 identity, 1 rowguid, 1000 neither
    std::optional<std::string> column_default;      // the default's expression text as stored
    std::optional<domain::ByteVector> index_key;    // key entries, see key_entries.h
    std::optional<bool> index_unique;
    std::optional<std::uint32_t> constraint_type;
    std::optional<std::string> constraint_index;         // the index backing the constraint
    std::optional<std::string> constraint_target_index;  // a foreign key's referred index
    std::optional<std::string> constraint_target_table;  // a foreign key's referred table
    std::optional<std::uint32_t> constraint_on_delete;
    std::optional<std::uint32_t> constraint_on_update;
    std::optional<domain::ByteVector> constraint_key;  // a foreign key's own columns
    std::optional<std::string> constraint_column;      // a default constraint's column
};

// Decodes one raw catalog record; never throws for malformed bytes.
class ICatalogRowDecoder {
public:
    virtual ~ICatalogRowDecoder() = default;
    virtual std::optional<CatalogRecord> decode(domain::ByteSpan record) const = 0;
};

}  // namespace sdf::parsing
