#include "application/sqlce_database.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <future>
#include <stdexcept>

#include "application/composition_root.h"
#include "application/parallel_shares.h"
#include "domain/errors.h"
#include "domain/header_page.h"
#include "domain/secure_wipe.h"
#include "parsing/page_format.h"
#include "parsing/record_layout.h"

namespace sdf::application {

namespace {
// Pages copied out per read by the decrypted export: large enough that a read call and a write
// call cost little per page, small enough to stay out of the way of the memory bound.
constexpr std::uint64_t kExportChunkPages = 64;
// Pages the export to a file decrypts before it writes them: the shares of this many pages keep
// every core busy, and two such buffers (one being written, one being filled) are its memory.
constexpr std::uint64_t kExportWriteChunkPages = 1024;
// A thread of the export takes no fewer pages than this: below it, starting the thread costs
// more than the pages' decryption.
constexpr std::uint64_t kExportMinimumSharePages = 128;

}  // namespace

SqlceDatabase::SqlceDatabase(std::string path, DatabaseComponents components)
    : path_(std::move(path)) {
    encryption_field_ = static_cast<domain::EncryptionMode>(components.opened.encryption_field);
    resolved_encryption_ = components.opened.resolved_encryption;
    format_version_ = components.opened.format_version;
    header_ = std::move(components.opened.header);
    storage_ = std::move(components.opened.storage);
    catalog_scanner_ = std::move(components.catalog_scanner);
    lob_registry_ = std::move(components.lob_registry);
    row_decoder_ = std::move(components.row_decoder);
    row_reassembler_ = std::move(components.row_reassembler);
    damage_notes_ = std::move(components.damage_notes);
    make_output_file_ = std::move(components.make_output_file);

    // The header page's checksum is not required here: a header byte that no reader interprets
    // changes nothing read, and the fields that are read are vouched for where they lead (the
    // Map A pointer by the Map A page it names, the version by being one of the four known, the
    // encryption fields by the password). check() reports a header checksum that fails.
    resolver_ = std::move(components.resolver);
    tables_ = components.build_catalog(*storage_);
    catalog_scanner_->name_owners([this](std::uint32_t root_page_id) -> std::string {
        for (const parsing::TableCatalog* catalog : {&tables_, &held_aside_}) {
            for (const auto& [name, table] : *catalog) {
                if (table.page_id == root_page_id) {
                    return name;
                }
            }
        }
        return {};
    });
    catalog_lost_pages_ =
        tables_.empty() || std::any_of(tables_.begin(), tables_.end(), [](const auto& entry) {
            return entry.second.catalog_damaged;
        });
    if (damage_notes_) {
        // A table whose columns may be incomplete is never read as one: its rows would come out
        // wrong, value after value. It waits in lost_and_found for a schema from elsewhere.
        for (auto& [name, table] : tables_) {
            if (table.catalog_damaged && !table.columns_in_doubt) {
                // What reading its pages steps past is the table's loss, noted when it is read.
                const std::vector<std::string> earlier = damage_notes_->take();
                table.columns_in_doubt = doubt_from_rows(table);
                std::vector<std::string> its_own = damage_notes_->take();
                damage_notes_->give_back(earlier);
                if (table.columns_in_doubt) {
                    damage_notes_->give_back(its_own);
                } else if (!its_own.empty()) {
                    notes_for_first_read_.emplace(&table, std::move(its_own));
                }
            }
        }
        for (auto it = tables_.begin(); it != tables_.end();) {
            if (it->second.columns_in_doubt) {
                held_aside_.insert(tables_.extract(it++));
            } else {
                ++it;
            }
        }
    }
}

std::optional<std::string> SqlceDatabase::doubt_from_rows(parsing::TableDefinition& table) {
    // Each row says how many columns it was written with. One that carries more than the column
    // records left shows some lost; rows written before a column was added carry fewer. A table
    // that a lost catalog page cut is cleared only by rows that carry exactly its columns; the
    // others are checked on their first page.
    if (!tables_with_pages_.contains(&table)) {
        catalog_scanner_->attach_table_pages(*storage_, {&table});
        tables_with_pages_.insert(&table);
    }
    const std::size_t pages =
        table.cut_by_lost_page ? table.pages.size() : std::min<std::size_t>(table.pages.size(), 1);
    std::uint32_t most = 0;
    for (std::size_t i = 0; i < pages; ++i) {
        const parsing::PageView page(storage_->read_page(table.pages[i]));
        if (!page.checksum_ok() || !page.is_data_page() || page.owner_id() != table.page_id) {
            continue;
        }
        for (const parsing::PageSlot& slot : page.parse_slots()) {
            if (slot.starts_record) {
                most = std::max(
                    most, parsing::record_format::stored_column_count(slot.payload()).value_or(0));
            }
        }
    }
    const std::size_t columns = table.columns.size();
    if (most > columns) {
        return "its rows carry " + std::to_string(most) + " columns, its column records " +
               std::to_string(columns);
    }
    if (table.cut_by_lost_page && most != columns) {
        return "a lost catalog page held some of its records";
    }
    return std::nullopt;
}

void SqlceDatabase::ensure_open() const {
    if (storage_->is_closed()) {
        throw domain::DatabaseClosedException();
    }
}

void SqlceDatabase::close() {
    storage_->close();
}

domain::EncryptionMode SqlceDatabase::get_encryption_mode() const {
    ensure_open();
    return encryption_field_;
}

domain::EncryptionMode SqlceDatabase::resolved_encryption_mode() const {
    ensure_open();
    return resolved_encryption_;
}

domain::FormatVersion SqlceDatabase::get_format_version() const {
    ensure_open();
    return format_version_;
}

std::uint64_t SqlceDatabase::page_count() const {
    ensure_open();
    return storage_->page_count();
}

std::vector<std::string> SqlceDatabase::take_damage_notes() const {
    return damage_notes_ ? damage_notes_->take() : std::vector<std::string>{};
}

std::vector<std::string> SqlceDatabase::list_tables() const {
    ensure_open();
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
    ensure_open();
    const auto found = tables_.find(table_name);
    if (found == tables_.end()) {
        throw domain::NoSuchTableException(table_name, name_differing_in_case(table_name));
    }
    return found->second;
}

std::string SqlceDatabase::name_differing_in_case(const std::string& table_name) const {
    const auto same_letters = [&table_name](const std::string& name) {
        return std::ranges::equal(name, table_name, [](unsigned char a, unsigned char b) {
            return std::tolower(a) == std::tolower(b);
        });
    };
    for (const auto& [name, table] : tables_) {
        if (same_letters(name)) {
            return name;
        }
    }
    return {};
}

const parsing::TableDefinition& SqlceDatabase::table_for_reading(
    const std::string& table_name) const {
    const parsing::TableDefinition& found = find_table(table_name);
    const std::lock_guard lock(table_pages_mutex_);
    // Tables are mostly read one after another in name order, and their root pages mostly lie
    // near each other: the first read of a table fetches its root together with those of the
    // tables after it, rather than one read each. A database opened for salvage does not:
    // resolving another table's root would note that table's damage before it is read.
    if (!damage_notes_ && !roots_read_ahead_.contains(&found)) {
        std::vector<std::uint32_t> roots;
        roots.reserve(domain::kReadAheadPages);
        for (auto it = tables_.find(table_name);
             it != tables_.end() && roots.size() < domain::kReadAheadPages; ++it) {
            if (roots_read_ahead_.insert(&it->second).second) {
                roots.push_back(it->second.page_id);
            }
        }
        catalog_scanner_->read_ahead_roots(*storage_, roots);
    }
    if (const auto held = notes_for_first_read_.find(&found); held != notes_for_first_read_.end()) {
        damage_notes_->give_back(held->second);
        notes_for_first_read_.erase(held);
    }
    if (!tables_with_pages_.contains(&found)) {
        parsing::TableDefinition& table = tables_.find(table_name)->second;
        catalog_scanner_->attach_table_pages(*storage_, {&table});
        tables_with_pages_.insert(&found);
    }
    return found;
}

TableRowRange SqlceDatabase::iterate_table(const std::string& table_name) const {
    const parsing::TableDefinition& table = table_for_reading(table_name);
    return TableRowRange(*storage_, table, *row_decoder_, *row_reassembler_,
                         catalog_scanner_->stored_row_count(*storage_, table.page_id), fixed_text_);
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

void SqlceDatabase::copy_decrypted_pages(std::uint64_t first_page,
                                         std::span<std::uint8_t> out) const {
    storage_->read_pages_into(first_page, out);
    if (first_page == 0 && !out.empty() && resolved_encryption_ != domain::EncryptionMode::NONE) {
        domain::clear_encryption_fields(out.first(domain::kPageSize));
    }
}

void SqlceDatabase::copy_decrypted_pages_in_shares(std::uint64_t first_page,
                                                   std::span<std::uint8_t> out) const {
    run_in_shares(out.size() / domain::kPageSize, kExportMinimumSharePages,
                  [&](std::uint64_t first, std::uint64_t count) {
                      for (std::uint64_t done = 0; done < count; done += kExportChunkPages) {
                          const std::uint64_t pages = std::min(kExportChunkPages, count - done);
                          copy_decrypted_pages(first_page + first + done,
                                               out.subspan((first + done) * domain::kPageSize,
                                                           pages * domain::kPageSize));
                      }
                  });
}

void SqlceDatabase::export_decrypted_into(std::span<std::uint8_t> out) const {
    ensure_open();
    if (out.size() != storage_->page_count() * domain::kPageSize) {
        throw std::invalid_argument("export buffer does not hold the whole file");
    }
    copy_decrypted_pages_in_shares(0, out);
}

void SqlceDatabase::export_decrypted_to(const std::string& path) const {
    ensure_open();
    const std::unique_ptr<domain::IFileSink> sink = make_output_file_(path);
    // Two buffers in turn: while one chunk is written (by a thread of its own, since a write
    // mostly waits), the next is read and decrypted into the other.
    std::array<domain::ByteVector, 2> buffers;
    for (domain::ByteVector& buffer : buffers) {
        buffer.resize(kExportWriteChunkPages * domain::kPageSize);
    }
    std::future<void> writing;
    auto wipe = [&] {
        for (domain::ByteVector& buffer : buffers) {
            domain::secure_wipe(buffer.data(), buffer.size());
        }
    };
    try {
        const std::uint64_t total = storage_->page_count();
        for (std::uint64_t first = 0, turn = 0; first < total;
             first += kExportWriteChunkPages, ++turn) {
            const std::uint64_t pages = std::min(kExportWriteChunkPages, total - first);
            const std::span<std::uint8_t> part(buffers[turn % 2].data(), pages * domain::kPageSize);
            copy_decrypted_pages_in_shares(first, part);
            if (writing.valid()) {
                writing.get();
            }
            writing = std::async(std::launch::async, [&sink, part] { sink->write(part); });
        }
        if (writing.valid()) {
            writing.get();
        }
    } catch (...) {
        if (writing.valid()) {
            writing.wait();  // the buffer it writes from must outlive it
        }
        wipe();
        throw;
    }
    wipe();
    sink->commit();
}

bool SqlceDatabase::verify_password(const std::string& path, const std::string& password) {
    return password_matches_file(path, password, std::nullopt);
}

bool SqlceDatabase::verify_password_with_mode(const std::string& path, const std::string& password,
                                              domain::EncryptionMode mode) {
    return password_matches_file(path, password, mode);
}

}  // namespace sdf::application

namespace sdf::application {

std::vector<std::string> SqlceDatabase::adopt_schema_from(const SqlceDatabase& other) {
    ensure_open();
    other.ensure_open();
    std::vector<std::string> adopted;
    const std::lock_guard lock(table_pages_mutex_);
    const std::lock_guard held_lock(lost_and_found_mutex_);
    for (auto it = held_aside_.begin(); it != held_aside_.end();) {
        const auto theirs = other.tables_.find(it->first);
        if (theirs == other.tables_.end() || theirs->second.columns.empty() ||
            !columns_agree(it->second.columns, theirs->second.columns)) {
            ++it;
            continue;
        }
        parsing::TableDefinition& table = it->second;
        table.columns = theirs->second.columns;
        table.indexes = theirs->second.indexes;
        table.constraints = theirs->second.constraints;
        table.columns_in_doubt.reset();
        table.pages.clear();
        table.page_ids.clear();
        tables_with_pages_.erase(&table);  // its list is read again, with its new definitions
        adopted.push_back(it->first);
        tables_.insert(held_aside_.extract(it++));
    }
    return adopted;
}

bool columns_agree(const std::vector<parsing::ColumnDefinition>& survivors,
                   const std::vector<parsing::ColumnDefinition>& complete) {
    for (const parsing::ColumnDefinition& column : survivors) {
        const auto match = std::find_if(
            complete.begin(), complete.end(),
            [&](const parsing::ColumnDefinition& c) { return c.ordinal == column.ordinal; });
        if (match == complete.end() || match->name != column.name ||
            match->type_code != column.type_code || match->size != column.size) {
            return false;
        }
    }
    return true;
}

}  // namespace sdf::application
