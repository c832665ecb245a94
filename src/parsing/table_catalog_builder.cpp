#include "parsing/table_catalog_builder.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "domain/column_types.h"

namespace sdf::parsing {

namespace {
// Catalog codes without a named type (2, 4, 6 and everything above 20) are kept as unknown
// rather than guessed at.
std::uint16_t normalise_type(std::uint16_t code) {
    return domain::is_named_column_type(code) ? code : domain::column_type::kUnknownType;
}
}  // namespace

TableCatalogBuilder::TableCatalogBuilder(std::shared_ptr<ICatalogPageScanner> scanner,
                                         std::shared_ptr<ICatalogRowDecoder> decoder)
    : scanner_(std::move(scanner)), decoder_(std::move(decoder)) {}

TableCatalog TableCatalogBuilder::build(domain::IPageStorage& storage) {
    TableCatalog tables;
    // Columns may come before their table in the scan, so they are joined only at the end.
    std::vector<std::pair<std::string, ColumnDefinition>> pending;

    for (const domain::ByteVector& raw : scanner_->scan_catalog_records(storage)) {
        std::optional<CatalogRecord> record = decoder_->decode(raw);
        if (!record) {
            continue;
        }
        CatalogRecord& r = *record;
        switch (r.kind) {
            case CatalogObjectKind::Table:
                if (r.name && r.table_page_id) {
                    // try_emplace keeps the first table record of a name.
                    tables.try_emplace(*r.name, TableDefinition{.name = *r.name,
                                                                .page_id = *r.table_page_id,
                                                                .columns = {},
                                                                .pages = {}});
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
                                         .scale = r.column_scale.value_or(0)});
                }
                break;
            default:
                break;
        }
    }

    for (auto& [owner, column] : pending) {
        if (const auto it = tables.find(owner); it != tables.end()) {
            it->second.columns.push_back(std::move(column));
        }
    }
    for (auto& [name, table] : tables) {
        std::stable_sort(table.columns.begin(), table.columns.end(),
                         [](const ColumnDefinition& a, const ColumnDefinition& b) {
                             return a.ordinal < b.ordinal;
                         });
    }
    return tables;
}

}  // namespace sdf::parsing
