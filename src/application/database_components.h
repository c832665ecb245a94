#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "application/damage_notes.h"
#include "domain/bytes.h"
#include "domain/database_enums.h"
#include "domain/file_sink.h"
#include "domain/page_storage.h"
#include "parsing/i_catalog_page_scanner.h"
#include "parsing/i_lob_chain_registry.h"
#include "parsing/i_logical_page_resolver.h"
#include "parsing/i_row_decoder.h"
#include "parsing/i_row_fragment_reassembler.h"
#include "parsing/table_definition.h"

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
    // A salvage open of a file whose header is lost: why it is read all the same, in words.
    std::string header_lost = {};
};

// Everything a database needs, wired together. One page resolver serves the catalog scanner,
// the long-value registry and the reassembler, so the page map is built once per database.
struct DatabaseComponents {
    OpenedStorage opened;
    std::shared_ptr<parsing::ICatalogPageScanner> catalog_scanner;
    // The page map, for what asks whether a page found by reading the file is the live one.
    std::shared_ptr<parsing::ILogicalPageResolver> resolver;
    // Reads the catalog into the table definitions; called once, when the database opens.
    std::function<parsing::TableCatalog(domain::IPageStorage&)> build_catalog;
    std::shared_ptr<parsing::ILobChainRegistry> lob_registry;
    std::shared_ptr<parsing::IRowDecoder> row_decoder;
    std::shared_ptr<parsing::IRowFragmentReassembler> row_reassembler;
    // What a salvage open stepped past; null for a strict one.
    std::shared_ptr<DamageNotes> damage_notes;
    // A new file for a copy that only its owner may read, appearing under the path on commit():
    // the database writes its decrypted copy through it without naming the file class.
    std::function<std::unique_ptr<domain::IFileSink>(const std::string&)> make_output_file;
};

}  // namespace sdf::application
