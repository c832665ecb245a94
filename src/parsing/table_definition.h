#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sdf::parsing {

// The words for a logical id that an object's root lists and the page map does not place:
// "OWNER: WHAT N, which the page map does not place" (OWNER "the catalog" or "table T").
inline std::string unplaced_id_text(const std::string& owner, std::string_view what,
                                    std::uint32_t logical_id) {
    return owner + ": " + std::string(what) + std::to_string(logical_id) +
           ", which the page map does not place";
}

// One column of a user table as the catalog describes it.
struct ColumnDefinition {
    std::string name;
    std::uint16_t ordinal = 0;    // position key; a table's columns are sorted by it
    std::uint16_t type_code = 0;  // a named type code, or column_type::kUnknownType
    std::uint16_t size = 0;       // stored size in bytes
    std::uint8_t precision = 0;
    std::uint8_t scale = 0;
    bool nullable = true;
    std::uint16_t auto_type = kNoAutoType;  // SysColumnAutoType
    std::optional<std::string> default_text =
        {};  // the default's expression, trailing space removed

    // SysColumnAutoType values.
    static constexpr std::uint16_t kIdentity = 0;
    static constexpr std::uint16_t kRowGuid = 1;
    static constexpr std::uint16_t kNoAutoType = 1000;
};

// An index record of a table. The key columns are catalog ordinals (ColumnDefinition::ordinal);
// no value when the record's key is missing or malformed.
struct IndexDefinition {
    std::string name;
    std::uint16_t ordinal = 0;  // the index's place among its table's indexes
    bool unique = false;
    std::optional<std::vector<std::uint16_t>> key_ordinals;
};

// A constraint record of a table: a primary key, unique constraint, foreign key or default.
// Fields the record lacks are absent; nothing here has been checked against the other tables.
struct ConstraintDefinition {
    // SysConstraintType values.
    static constexpr std::uint32_t kPrimaryKey = 0;
    static constexpr std::uint32_t kUnique = 1;
    static constexpr std::uint32_t kForeignKey = 2;
    static constexpr std::uint32_t kDefault = 3;

    std::string name;
    std::optional<std::uint32_t> type;
    std::optional<std::string> index;  // the table's index that backs the constraint
    std::optional<std::string> target_table;
    std::optional<std::string> target_index;
    std::optional<std::uint32_t> on_delete;
    std::optional<std::uint32_t> on_update;
    std::optional<std::vector<std::uint16_t>> key_ordinals;  // a foreign key's own columns
};

// One user table: its root page, its columns in ordinal order and its data pages.
struct TableDefinition {
    std::string name;
    std::uint32_t page_id = 0;  // logical id of the table's object root page
    std::vector<ColumnDefinition> columns;
    std::vector<std::uint64_t> pages;  // physical data pages, in the root page's list order
    // The logical id each of `pages` was listed under (the id each page carries), when known.
    std::vector<std::uint32_t> page_ids = {};
    // Logical ids the root page lists that the page map does not place, in list order: their
    // pages are not in `pages`. A walk of the whole table misses their rows and falls short of
    // the stored row count; a share of it, which sees no count, is refused by them.
    std::vector<std::uint32_t> unplaced_page_ids = {};
    std::vector<IndexDefinition> indexes = {};           // in catalog order
    std::vector<ConstraintDefinition> constraints = {};  // in catalog order
    // Why the column definitions may be incomplete, when the catalog gives cause to doubt them
    // (a lost catalog page cut the table's records, its ordinals skip, a key names a column no
    // record has, no column is left). A row decoded with an incomplete list of columns would
    // come out wrong, value after value, so such a table is never read as one.
    std::optional<std::string> columns_in_doubt = {};
    // The catalog lost pages, and this table's run of records lay next to one of them: some of
    // its column records may have been there. Its rows can clear it (each says how many columns
    // it was written with).
    bool cut_by_lost_page = false;
    // The catalog lost pages (anywhere): every table's rows are checked against its columns.
    bool catalog_damaged = false;
};

// Tables by name in byte order. Values live in map nodes, so pointers to them stay valid while
// the map itself is not changed.
using TableCatalog = std::map<std::string, TableDefinition>;

}  // namespace sdf::parsing
