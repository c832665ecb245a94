#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "application/damage_notes.h"
#include "domain/bytes.h"
#include "domain/database_enums.h"
#include "domain/file_sink.h"
#include "domain/page_storage.h"
#include "parsing/i_catalog_page_scanner.h"
#include "parsing/i_lob_chain_registry.h"
#include "parsing/i_row_decoder.h"
#include "parsing/i_row_fragment_reassembler.h"
#include "parsing/i_table_catalog_builder.h"

namespace sdf::application {

// The opened file: its pages and what the header and the password told about it.
struct OpenedStorage {
    // Shared with the long-value sources, which may outlive the database that made them.
    std::shared_ptr<domain::IPageStorage> storage;
    std::uint32_t encryption_field = 0;
    domain::EncryptionMode resolved_encryption = domain::EncryptionMode::NONE;
    domain::FormatVersion format_version = domain::FormatVersion::UNKNOWN;
    // The header page as stored (its checksum covers these bytes, verifier block included).
    domain::ByteVector header;
    // Bytes past the last whole page, left unread (only a salvage open accepts them).
    std::uint64_t trailing_bytes = 0;
};

// Everything a database needs, wired together. One page resolver serves the catalog scanner,
// the long-value registry and the reassembler, so the page map is built once per database.
struct DatabaseComponents {
    OpenedStorage opened;
    std::shared_ptr<parsing::ICatalogPageScanner> catalog_scanner;
    std::shared_ptr<parsing::ITableCatalogBuilder> catalog_builder;
    std::shared_ptr<parsing::ILobChainRegistry> lob_registry;
    std::shared_ptr<parsing::IRowDecoder> row_decoder;
    std::shared_ptr<parsing::IRowFragmentReassembler> row_reassembler;
    // What a salvage open stepped past; null for a strict one.
    std::shared_ptr<DamageNotes> damage_notes;
};

// Opens the file's pages. Without a password an encrypted file is refused; with one, the
// password must match the header under some encryption mode. `cache_bytes` bounds the memory of
// cached pages; without it the storage's default for the file's kind applies.
OpenedStorage open_storage(const std::string& path, const std::string& password,
                           std::optional<std::uint64_t> cache_bytes = std::nullopt,
                           bool partial_last_page = false);

DatabaseComponents build_components(const std::string& path, const std::string& password,
                                    std::optional<std::uint64_t> cache_bytes = std::nullopt,
                                    Tolerance tolerance = Tolerance::kStrict);

// A new file for a copy that only its owner may read, appearing under `path` on commit().
std::unique_ptr<domain::IFileSink> create_private_file(const std::string& path);

// Whether `password` matches the header of the file at `path`, under any mode or under `mode`.
bool password_matches_file(const std::string& path, const std::string& password,
                           std::optional<domain::EncryptionMode> mode);

}  // namespace sdf::application
