#include "application/sqlce_database.h"

#include <algorithm>
#include <stdexcept>

#include "application/composition_root.h"
#include "domain/errors.h"
#include "domain/header_page.h"

namespace sdf::application {

SqlceDatabase::SqlceDatabase(const std::string& path) : SqlceDatabase(path, std::string()) {}

SqlceDatabase::SqlceDatabase(const std::string& path, const std::string& password) : path_(path) {
    DatabaseComponents components = build_components(path, password);
    encryption_field_ = static_cast<domain::EncryptionMode>(components.opened.encryption_field);
    resolved_encryption_ = components.opened.resolved_encryption;
    format_version_ = components.opened.format_version;
    header_ = std::move(components.opened.header);
    storage_ = std::move(components.opened.storage);
    catalog_scanner_ = std::move(components.catalog_scanner);
    catalog_builder_ = std::move(components.catalog_builder);
    lob_registry_ = std::move(components.lob_registry);
    row_decoder_ = std::move(components.row_decoder);
    row_reassembler_ = std::move(components.row_reassembler);

    tables_ = catalog_builder_->build(*storage_);
    std::vector<parsing::TableDefinition*> tables;
    tables.reserve(tables_.size());
    for (auto& [name, table] : tables_) {
        tables.push_back(&table);
    }
    catalog_scanner_->attach_table_pages(*storage_, tables);
}

std::vector<std::string> SqlceDatabase::list_tables() const {
    std::vector<std::string> names;
    names.reserve(tables_.size());
    for (const auto& [name, table] : tables_) {
        names.push_back(name);
    }
    return names;
}

std::vector<ColumnSchema> SqlceDatabase::table_schema(const std::string& table_name) const {
    const parsing::TableDefinition& table = find_table(table_name);
    std::vector<ColumnSchema> schema;
    schema.reserve(table.columns.size());
    for (std::size_t i = 0; i < table.columns.size(); ++i) {
        ColumnSchema column =
            make_column_schema(table.columns[i], static_cast<std::uint16_t>(i + 1));
        if (column.identity) {
            if (const auto identity =
                    catalog_scanner_->identity_parameters(*storage_, table.page_id)) {
                column.identity_seed = identity->seed;
                column.identity_increment = identity->increment;
            }
        }
        schema.push_back(std::move(column));
    }
    return schema;
}

std::optional<PrimaryKey> SqlceDatabase::primary_key(const std::string& table_name) const {
    return primary_key_of(find_table(table_name));
}

std::vector<IndexSchema> SqlceDatabase::indexes(const std::string& table_name) const {
    return indexes_of(find_table(table_name));
}

std::vector<ForeignKey> SqlceDatabase::foreign_keys(const std::string& table_name) const {
    return foreign_keys_of(tables_, find_table(table_name));
}

std::vector<UniqueConstraint> SqlceDatabase::unique_constraints(
    const std::string& table_name) const {
    return unique_constraints_of(find_table(table_name));
}

const parsing::TableDefinition& SqlceDatabase::find_table(const std::string& table_name) const {
    const auto found = tables_.find(table_name);
    if (found == tables_.end()) {
        throw domain::NoSuchTableException(table_name);
    }
    return found->second;
}

TableRowRange SqlceDatabase::iterate_table(const std::string& table_name) const {
    const parsing::TableDefinition& table = find_table(table_name);
    return TableRowRange(*storage_, table, *row_decoder_, *row_reassembler_,
                         catalog_scanner_->stored_row_count(*storage_, table.page_id));
}

std::vector<domain::DecodedRow> SqlceDatabase::read_table(const std::string& table_name) const {
    const TableRowRange range = iterate_table(table_name);
    std::vector<domain::DecodedRow> rows;
    for (auto it = range.begin(); !it.at_end(); ++it) {
        rows.push_back(std::move(*it));
    }
    return rows;
}

std::uint32_t SqlceDatabase::row_count(const std::string& table_name) const {
    const parsing::TableDefinition& table = find_table(table_name);
    if (const auto stored = catalog_scanner_->stored_row_count(*storage_, table.page_id)) {
        return *stored;
    }
    const TableRowRange range = iterate_table(table_name);
    std::uint32_t count = 0;
    for (auto it = range.begin(); !it.at_end(); ++it) {
        ++count;
    }
    return count;
}

domain::ByteVector SqlceDatabase::export_decrypted() const {
    const std::uint64_t pages = storage_->page_count();
    domain::ByteVector file;
    file.reserve(pages * domain::kPageSize);
    for (std::uint64_t i = 0; i < pages; ++i) {
        const domain::ByteSpan page = storage_->read_page(i);
        file.insert(file.end(), page.begin(), page.end());
    }
    if (resolved_encryption_ != domain::EncryptionMode::NONE && !file.empty()) {
        domain::clear_encryption_fields(std::span<std::uint8_t>(file).first(domain::kPageSize));
    }
    return file;
}

bool SqlceDatabase::verify_password(const std::string& path, const std::string& password) {
    return password_matches_file(path, password, std::nullopt);
}

bool SqlceDatabase::verify_password_with_mode(const std::string& path, const std::string& password,
                                              domain::EncryptionMode mode) {
    return password_matches_file(path, password, mode);
}

}  // namespace sdf::application
