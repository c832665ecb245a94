#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "application/column_schema.h"
#include "application/integrity_problem.h"
#include "application/recovered_row.h"
#include "application/table_keys.h"
#include "application/table_row_range.h"
#include "domain/bytes.h"
#include "domain/database_enums.h"
#include "domain/page_storage.h"
#include "domain/row_values.h"
#include "parsing/i_catalog_page_scanner.h"
#include "parsing/i_lob_chain_registry.h"
#include "parsing/i_row_decoder.h"
#include "parsing/i_row_fragment_reassembler.h"
#include "parsing/i_table_catalog_builder.h"
#include "parsing/table_definition.h"

namespace sdf::application {

// An open .sdf database. Opening reads the header, the page map, the catalog and each table's
// root page; the catalog is kept for the life of the object and never read again. The file
// stays open until the object (and every long value read from it) is gone.
class SqlceDatabase {
public:
    explicit SqlceDatabase(const std::string& path);
    // With an empty password the same as SqlceDatabase(path).
    SqlceDatabase(const std::string& path, const std::string& password);

    SqlceDatabase(const SqlceDatabase&) = delete;
    SqlceDatabase& operator=(const SqlceDatabase&) = delete;

    // The path the database was opened from, as given.
    const std::string& path() const { return path_; }
    std::vector<std::string> list_tables() const;
    std::vector<ColumnSchema> table_schema(const std::string& table_name) const;
    // Keys and indexes; each throws InvalidSdfException for a damaged record it needs.
    std::optional<PrimaryKey> primary_key(const std::string& table_name) const;
    std::vector<IndexSchema> indexes(const std::string& table_name) const;
    std::vector<ForeignKey> foreign_keys(const std::string& table_name) const;
    std::vector<UniqueConstraint> unique_constraints(const std::string& table_name) const;
    // The header's encryption field as stored (not necessarily the mode that matched).
    domain::EncryptionMode get_encryption_mode() const { return encryption_field_; }
    domain::EncryptionMode resolved_encryption_mode() const { return resolved_encryption_; }
    domain::FormatVersion get_format_version() const { return format_version_; }
    // Throws std::out_of_range "no such table: <name>".
    const parsing::TableDefinition& find_table(const std::string& table_name) const;

    std::vector<domain::DecodedRow> read_table(const std::string& table_name) const;
    TableRowRange iterate_table(const std::string& table_name) const;
    std::uint32_t row_count(const std::string& table_name) const;

    // Every problem found by reading the whole file with the strictness of an integrity check:
    // the header checksum, each table's page list, every row with its continuation chain and
    // long values, stored against walked row counts, and the index and constraint records. An
    // empty list means the file is sound. Reads every page of every table; throws only what
    // the page storage throws.
    std::vector<IntegrityProblem> check() const;

    // Rows of user tables found in data pages that their table's page list no longer names and
    // in freed slots of its live pages, decoded with the schema of the table that owns the
    // page; never mixed with the live rows. Reads every page of the file.
    std::vector<RecoveredRow> recover_rows() const;

    // The whole file with its encryption removed (a byte-for-byte copy for a plain file).
    domain::ByteVector export_decrypted() const;

    std::uint64_t page_count() const { return storage_->page_count(); }

    static bool verify_password(const std::string& path, const std::string& password);
    static bool verify_password_with_mode(const std::string& path, const std::string& password,
                                          domain::EncryptionMode mode);

private:
    std::string path_;
    domain::EncryptionMode encryption_field_;
    domain::EncryptionMode resolved_encryption_;
    domain::FormatVersion format_version_;
    domain::ByteVector header_;
    std::shared_ptr<domain::IPageStorage> storage_;
    std::shared_ptr<parsing::ICatalogPageScanner> catalog_scanner_;
    std::shared_ptr<parsing::ITableCatalogBuilder> catalog_builder_;
    std::shared_ptr<parsing::ILobChainRegistry> lob_registry_;
    std::shared_ptr<parsing::IRowDecoder> row_decoder_;
    std::shared_ptr<parsing::IRowFragmentReassembler> row_reassembler_;
    parsing::TableCatalog tables_;
};

}  // namespace sdf::application
