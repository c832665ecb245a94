#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "application/column_schema.h"
#include "application/damage_notes.h"
#include "application/database_components.h"
#include "application/integrity_problem.h"
#include "application/lost_row.h"
#include "application/recovered_row.h"
#include "application/table_keys.h"
#include "application/table_row_range.h"
#include "domain/bytes.h"
#include "domain/database_enums.h"
#include "domain/page_storage.h"
#include "domain/row_values.h"
#include "parsing/i_catalog_page_scanner.h"
#include "parsing/i_lob_chain_registry.h"
#include "parsing/i_logical_page_resolver.h"
#include "parsing/i_row_decoder.h"
#include "parsing/i_row_fragment_reassembler.h"
#include "parsing/table_definition.h"

namespace sdf::application {

// An open .sdf database. Opening reads the header, the catalog and the map pages that lead to
// it, a number of pages that does not grow with the file; a table's page list is read on the
// table's first read and kept. The catalog is kept for the life of the object and never read
// again. The file stays open until close(), or until the object and every long value read from
// it are gone. Every operation may be called from several threads at once.
// Whether every column of `survivors` (what a damaged catalog kept of a table) has its twin in
// `complete` (the same table's columns from a healthy file): the same ordinal, name, type and
// stored size.
bool columns_agree(const std::vector<parsing::ColumnDefinition>& survivors,
                   const std::vector<parsing::ColumnDefinition>& complete);

class SqlceDatabase {
public:
    // The database at `path` over its parts, built by the composition root (open_database in
    // application/composition_root.h opens a file this way). Reads the catalog.
    SqlceDatabase(std::string path, DatabaseComponents components);

    SqlceDatabase(const SqlceDatabase&) = delete;
    SqlceDatabase& operator=(const SqlceDatabase&) = delete;

    // The path the database was opened from, as given.
    const std::string& path() const { return path_; }
    // Every operation below, except close() and is_closed(), throws DatabaseClosedException
    // once the database is closed.
    std::vector<std::string> list_tables() const;
    std::vector<ColumnSchema> table_schema(const std::string& table_name) const;
    // Keys and indexes; each throws InvalidSdfException for a damaged record it needs.
    std::optional<PrimaryKey> primary_key(const std::string& table_name) const;
    std::vector<IndexSchema> indexes(const std::string& table_name) const;
    std::vector<ForeignKey> foreign_keys(const std::string& table_name) const;
    std::vector<UniqueConstraint> unique_constraints(const std::string& table_name) const;
    // The header's encryption field as stored (not necessarily the mode that matched).
    domain::EncryptionMode get_encryption_mode() const;
    domain::EncryptionMode resolved_encryption_mode() const;
    domain::FormatVersion get_format_version() const;
    // The table as the catalog describes it; its page list is empty until the table is first
    // read (table_for_reading fills it). Throws std::out_of_range "no such table: <name>".
    const parsing::TableDefinition& find_table(const std::string& table_name) const;
    // A table whose name equals `table_name` but for ASCII letter case, or "" when none does.
    std::string name_differing_in_case(const std::string& table_name) const;
    // The table with its page list, read on the first call for the table and kept.
    const parsing::TableDefinition& table_for_reading(const std::string& table_name) const;

    TableRowRange iterate_table(const std::string& table_name) const;
    std::uint32_t row_count(const std::string& table_name) const;
    // Whether the walks made from here on hand over fixed-width text (nchar) with the spaces
    // that pad it to its width cut off; off (as stored) unless set.
    void set_trim_fixed_text(bool trim) {
        fixed_text_ = trim ? parsing::FixedText::kTrimmed : parsing::FixedText::kAsStored;
    }
    bool trims_fixed_text() const { return fixed_text_ == parsing::FixedText::kTrimmed; }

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

    // The whole file with its encryption removed (a byte-for-byte copy for a plain file) into
    // `out`, which must hold exactly page_count() * 4096 bytes.
    void export_decrypted_into(std::span<std::uint8_t> out) const;
    // The same into a new file at `path`, written a few pages at a time through a temporary
    // file that only its owner may read and that replaces `path` once complete.
    void export_decrypted_to(const std::string& path) const;

    std::uint64_t page_count() const;

    // The tables of a database opened for salvage whose column definitions are incomplete, each
    // with why (see TableDefinition::columns_in_doubt): they are not among list_tables(), since
    // their rows would decode to wrong values, and their rows are in lost_and_found(). Always
    // empty for a strict database, whose open fails on a catalog page it cannot read.
    std::vector<std::pair<std::string, std::string>> tables_held_aside() const;
    // The rows no table can take (a database opened for salvage): every row of the tables held
    // aside, and every row of the data pages that the map places under their own ids and whose
    // owner is no table the catalog names (a table whose catalog records are lost). Reads every
    // page of the file; a strict database reads nothing and gives none.
    std::vector<LostRow> lost_and_found() const;
    // Takes the column definitions (with the indexes and constraints) of `other`, a healthy file
    // of the same schema, for each table held aside whose name `other` has, when every column
    // record that survived here agrees with `other`'s column of that ordinal (name, type and
    // size): such a table is read again, under its name. Returns the tables taken back. Call
    // before reading any table.
    std::vector<std::string> adopt_schema_from(const SqlceDatabase& other);

    // What a database opened with Tolerance::kSalvage stepped past since the last call: each
    // reference to a page past the end of the file that the page map met, in words. Always
    // empty for a strict database, which raises instead.
    std::vector<std::string> take_damage_notes() const;

    // Releases the file and every cached page at once; later calls on the database, its walks
    // and its long values throw DatabaseClosedException. Closing again does nothing.
    void close();
    bool is_closed() const { return storage_->is_closed(); }

    static bool verify_password(const std::string& path, const std::string& password);
    static bool verify_password_with_mode(const std::string& path, const std::string& password,
                                          domain::EncryptionMode mode);

private:
    void ensure_open() const;
    // Why the rows of `table` (of a catalog that lost pages) show its columns incomplete, if
    // they do; reads its page list.
    std::optional<std::string> doubt_from_rows(parsing::TableDefinition& table);
    // Pages `first_page` onwards, plain, into `out`; the header page rewritten for a file
    // without encryption when it is among them.
    void copy_decrypted_pages(std::uint64_t first_page, std::span<std::uint8_t> out) const;
    // As copy_decrypted_pages, any number of pages, split across threads.
    void copy_decrypted_pages_in_shares(std::uint64_t first_page,
                                        std::span<std::uint8_t> out) const;

    std::string path_;
    domain::EncryptionMode encryption_field_;
    domain::EncryptionMode resolved_encryption_;
    domain::FormatVersion format_version_;
    domain::ByteVector header_;
    std::shared_ptr<domain::IPageStorage> storage_;
    std::shared_ptr<parsing::ICatalogPageScanner> catalog_scanner_;
    std::shared_ptr<parsing::ILobChainRegistry> lob_registry_;
    std::shared_ptr<parsing::IRowDecoder> row_decoder_;
    std::shared_ptr<parsing::IRowFragmentReassembler> row_reassembler_;
    std::shared_ptr<DamageNotes> damage_notes_;
    std::function<std::unique_ptr<domain::IFileSink>(const std::string&)> make_output_file_;
    // Page lists are filled in on a table's first read, under the lock; a list once filled never
    // changes again, so walks read it without the lock.
    mutable parsing::TableCatalog tables_;
    // Tables whose columns are in doubt (a salvage open only); their page lists are read by
    // lost_and_found, under its lock.
    mutable parsing::TableCatalog held_aside_;
    mutable std::mutex lost_and_found_mutex_;
    // Whether the catalog lost pages (or names no table): only then may a table's records be
    // lost, and its data pages be looked for by their owner.
    bool catalog_lost_pages_ = false;
    std::shared_ptr<parsing::ILogicalPageResolver> resolver_;
    mutable std::mutex table_pages_mutex_;
    mutable std::unordered_set<const parsing::TableDefinition*> tables_with_pages_;
    // What opening stepped past in a table's pages (salvage, checking its rows against its
    // columns), given back to the notes on the table's first read, under the same lock.
    mutable std::map<const parsing::TableDefinition*, std::vector<std::string>>
        notes_for_first_read_;
    parsing::FixedText fixed_text_ = parsing::FixedText::kAsStored;
    // Tables whose root pages were named to the storage's read_ahead, under the same lock.
    mutable std::unordered_set<const parsing::TableDefinition*> roots_read_ahead_;
};

}  // namespace sdf::application
