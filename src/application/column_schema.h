#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "parsing/table_definition.h"

namespace sdf::application {

// One column of a table as shown to callers: its 1-based position, name, SQL type name and the
// sizes a user expects to see for that type (characters for text, bytes for binary), whether it
// takes NULL, its default and whether the engine fills it in (identity, row GUID).
struct ColumnSchema {
    std::uint16_t ordinal = 0;
    std::string name;
    std::string_view type_name;
    std::optional<std::int32_t> declared_size;
    std::optional<std::uint8_t> precision;
    std::optional<std::uint8_t> scale;
    bool nullable = true;
    std::optional<std::string> default_value;  // the default's expression text as stored
    bool identity = false;
    bool rowguid = false;  // the table's ROWGUIDCOL
    std::optional<std::int64_t> identity_seed;
    std::optional<std::int64_t> identity_increment;
};

// What the schema shows of a column's type: its SQL type name and the sizes a user expects to
// see for it (ColumnSchema's fields of the same names).
struct ColumnTypeSchema {
    std::string_view type_name;
    std::optional<std::int32_t> declared_size;
    std::optional<std::uint8_t> precision;
    std::optional<std::uint8_t> scale;
};

ColumnTypeSchema column_type_schema(const parsing::ColumnDefinition& column);

// The schema entry of `column`, standing at 1-based `position` in its table.
ColumnSchema make_column_schema(const parsing::ColumnDefinition& column, std::uint16_t position);

}  // namespace sdf::application
