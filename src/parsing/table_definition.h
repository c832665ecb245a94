#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sdf::parsing {

// One column of a user table as the catalog describes it.
struct ColumnDefinition {
    std::string name;
    std::uint16_t ordinal = 0;    // position key; a table's columns are sorted by it
    std::uint16_t type_code = 0;  // a named type code, or column_type::kUnknownType
    std::uint16_t size = 0;       // stored size in bytes
    std::uint8_t precision = 0;
    std::uint8_t scale = 0;
};

// One user table: its root page, its columns in ordinal order and its data pages.
struct TableDefinition {
    std::string name;
    std::uint32_t page_id = 0;  // logical id of the table's object root page
    std::vector<ColumnDefinition> columns;
    std::vector<std::uint64_t> pages;  // physical data pages, in the root page's list order
};

// Tables by name in byte order. Values live in map nodes, so pointers to them stay valid while
// the map itself is not changed.
using TableCatalog = std::map<std::string, TableDefinition>;

}  // namespace sdf::parsing
