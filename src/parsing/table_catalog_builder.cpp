#include "parsing/table_catalog_builder.h"

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "domain/column_types.h"
#include "parsing/key_entries.h"

namespace sdf::parsing {

namespace {
// Catalog codes without a named type (2, 4, 6 and everything above 20) are kept as unknown
// rather than guessed at.
std::uint16_t normalise_type(std::uint16_t code) {
    return domain::is_named_column_type(code) ? code : domain::column_type::kUnknownType;
}

// The engine ends a stored default with a line break and a zero byte, the zero already gone.
std::optional<std::string> trim_default(std::optional<std::string> text) {
    if (text) {
        // For "(0)\r\n" the last kept character is at 2, so erase(3) leaves "(0)". Text that is
        // all whitespace gives npos and is erased from 0: the result is an empty string, which
        // still counts as a default, unlike no value.
        const auto end = text->find_last_not_of(" \t\r\n");
        text->erase(end == std::string::npos ? 0 : end + 1);
    }
    return text;
}

std::optional<std::vector<std::uint16_t>> key_of(const std::optional<domain::ByteVector>& key) {
    return key ? key_column_ordinals(*key) : std::nullopt;
}

// Why `table`'s columns (sorted by ordinal) are incomplete, as far as the catalog alone tells. A
// table without columns always is; the other signs count only when the catalog lost pages
// (`catalog_lost`): a file whose catalog is whole holds every column record, whatever its
// ordinals look like. (A table that a lost page cut is judged with its rows, by the database.)
std::optional<std::string> doubt_about_columns(const TableDefinition& table, bool catalog_lost) {
    if (table.columns.empty()) {
        return "no column record of it is left";
    }
    if (!catalog_lost) {
        return std::nullopt;
    }
    // Ordinals count up from 0 without a gap (the null bitmap is indexed by them).
    std::uint16_t expected = 0;
    for (const ColumnDefinition& column : table.columns) {
        if (column.ordinal != expected) {
            return "no column record of ordinal " + std::to_string(expected) + " is left";
        }
        ++expected;
    }
    const std::uint16_t last = table.columns.back().ordinal;
    auto names_missing_column = [&](const std::optional<std::vector<std::uint16_t>>& key) {
        return key && std::any_of(key->begin(), key->end(),
                                  [&](std::uint16_t ordinal) { return ordinal > last; });
    };
    for (const IndexDefinition& index : table.indexes) {
        if (names_missing_column(index.key_ordinals)) {
            return "index " + index.name + " names a column that no record of it has";
        }
    }
    for (const ConstraintDefinition& constraint : table.constraints) {
        if (names_missing_column(constraint.key_ordinals)) {
            return "constraint " + constraint.name + " names a column that no record of it has";
        }
    }
    return std::nullopt;
}
}  // namespace

TableCatalogBuilder::TableCatalogBuilder(std::shared_ptr<ICatalogPageScanner> scanner,
                                         std::shared_ptr<ICatalogRowDecoder> decoder)
    : scanner_(std::move(scanner)), decoder_(std::move(decoder)) {}

TableCatalog TableCatalogBuilder::build(domain::IPageStorage& storage) {
    TableCatalog tables;
    // Columns may come before their table in the scan, so they are joined only at the end.
    std::vector<std::pair<std::string, ColumnDefinition>> pending;
    std::vector<std::pair<std::string, IndexDefinition>> pending_indexes;
    std::vector<std::pair<std::string, ConstraintDefinition>> pending_constraints;

    // The tables whose run of column records a lost catalog page may have cut. A table's records
    // come as a run: its table record, its columns, then its indexes and constraints. So the
    // table of the record just before a lost page is cut when that record is its table record or
    // a column (more columns may have followed), and the table of the first record after it
    // unless that record is its table record (the run begins there).
    std::set<std::string> cut;
    bool any_lost = false;
    bool after_lost = false;
    std::string last_owner;
    bool last_may_continue = false;
    const auto lost_page = [&] {
        any_lost = true;
        after_lost = true;
        if (!last_owner.empty() && last_may_continue) {
            cut.insert(last_owner);
        }
    };
    scanner_->visit_catalog_records_marking_losses(
        storage,
        [&](domain::ByteSpan raw) {
            std::optional<CatalogRecord> record = decoder_->decode(raw);
            if (!record) {
                return;
            }
            CatalogRecord& r = *record;
            if (const std::optional<std::string>& owner =
                    r.kind == CatalogObjectKind::Table ? r.name : r.owner) {
                last_owner = *owner;
                last_may_continue =
                    r.kind == CatalogObjectKind::Table || r.kind == CatalogObjectKind::Column;
                if (after_lost) {
                    if (r.kind != CatalogObjectKind::Table) {
                        cut.insert(*owner);
                    }
                    after_lost = false;
                }
            }
            switch (r.kind) {
                case CatalogObjectKind::Table:
                    if (r.name && r.table_page_id) {
                        // try_emplace keeps the first table record of a name.
                        const auto [table, added] = tables.try_emplace(std::move(*r.name));
                        if (added) {
                            table->second.name = table->first;
                            table->second.page_id = *r.table_page_id;
                        }
                    }
                    break;
                case CatalogObjectKind::Column:
                    if (r.owner && r.name && r.ordinal && r.column_type && r.column_size) {
                        pending.emplace_back(
                            std::move(*r.owner),
                            ColumnDefinition{.name = std::move(*r.name),
                                             .ordinal = *r.ordinal,
                                             .type_code = normalise_type(*r.column_type),
                                             .size = *r.column_size,
                                             .precision = r.column_precision.value_or(0),
                                             .scale = r.column_scale.value_or(0),
                                             .nullable = r.column_nullable.value_or(true),
                                             .auto_type = r.column_auto_type.value_or(
                                                 ColumnDefinition::kNoAutoType),
                                             .default_text = trim_default(r.column_default)});
                    }
                    break;
                case CatalogObjectKind::Index:
                    if (r.owner && r.name) {
                        pending_indexes.emplace_back(
                            std::move(*r.owner),
                            IndexDefinition{.name = std::move(*r.name),
                                            .ordinal = r.ordinal.value_or(0),
                                            .unique = r.index_unique.value_or(false),
                                            .key_ordinals = key_of(r.index_key)});
                    }
                    break;
                case CatalogObjectKind::Constraint:
                    if (r.owner && r.name) {
                        pending_constraints.emplace_back(
                            std::move(*r.owner),
                            ConstraintDefinition{
                                .name = std::move(*r.name),
                                .type = r.constraint_type,
                                .index = std::move(r.constraint_index),
                                .target_table = std::move(r.constraint_target_table),
                                .target_index = std::move(r.constraint_target_index),
                                .on_delete = r.constraint_on_delete,
                                .on_update = r.constraint_on_update,
                                .key_ordinals = key_of(r.constraint_key)});
                    }
                    break;
                default:
                    break;
            }
        },
        lost_page);

    // A table's records mostly come one after another, so the table of the previous record is
    // tried before the map.
    auto table_named = [&tables, last = tables.end()](const std::string& owner) mutable {
        if (last == tables.end() || last->first != owner) {
            last = tables.find(owner);
        }
        return last == tables.end() ? nullptr : &last->second;
    };
    for (auto& [owner, column] : pending) {
        if (TableDefinition* table = table_named(owner)) {
            table->columns.push_back(std::move(column));
        }
    }
    for (auto& [owner, index] : pending_indexes) {
        if (TableDefinition* table = table_named(owner)) {
            table->indexes.push_back(std::move(index));
        }
    }
    for (auto& [owner, constraint] : pending_constraints) {
        if (TableDefinition* table = table_named(owner)) {
            table->constraints.push_back(std::move(constraint));
        }
    }
    const auto by_ordinal = [](const ColumnDefinition& a, const ColumnDefinition& b) {
        return a.ordinal < b.ordinal;
    };
    for (auto& [name, table] : tables) {
        // Columns mostly come in ordinal order already; a stable sort would copy them aside.
        if (!std::is_sorted(table.columns.begin(), table.columns.end(), by_ordinal)) {
            std::stable_sort(table.columns.begin(), table.columns.end(), by_ordinal);
        }
        table.catalog_damaged = any_lost;
        table.cut_by_lost_page = any_lost && cut.contains(name);
        table.columns_in_doubt = doubt_about_columns(table, any_lost);
    }
    return tables;
}

}  // namespace sdf::parsing
