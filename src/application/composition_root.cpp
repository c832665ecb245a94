#include "application/composition_root.h"

#include "domain/errors.h"
#include "domain/header_page.h"
#include "infrastructure/file_storage.h"
#include "infrastructure/header_probe.h"
#include "infrastructure/private_output_file.h"
#include "parsing/catalog_page_scanner.h"
#include "parsing/catalog_row_decoder.h"
#include "parsing/lob_chain_registry.h"
#include "parsing/logical_page_resolver.h"
#include "parsing/page_cipher.h"
#include "parsing/page_format.h"
#include "parsing/row_decoder.h"
#include "parsing/row_fragment_reassembler.h"
#include "parsing/table_catalog_builder.h"

namespace sdf::application {

namespace {

// A file whose header page names no known format version, opened to salvage it: whether its
// other pages are those of a database whose header is lost. A plain file's pages verify without
// a key: one object root, data, long-value or bitmap page whose checksum holds makes it one.
// Pages of those kinds that all fail while map pages (stored plain) verify are an encrypted
// file's, which cannot be decrypted without the header's salt and verifier. Anything else is no
// database of this kind.
std::string judge_lost_header(domain::IPageStorage& storage, domain::ByteSpan header,
                              const std::string& path) {
    std::uint64_t plain = 0;
    std::uint64_t failing = 0;
    std::uint64_t maps = 0;
    for (std::uint64_t number = 1; number < storage.page_count(); ++number) {
        const parsing::PageView page(storage.read_page(number));
        const std::uint8_t kind = page.kind();
        if (kind == parsing::page_kind::kMapA || kind == parsing::page_kind::kMapB) {
            maps += page.checksum_ok() ? 1 : 0;
        } else if (kind >= parsing::page_kind::kObjectRoot && page.own_logical_id() != 0) {
            (page.checksum_ok() ? plain : failing) += 1;
        }
    }
    if (plain > 0) {
        return "the header page is lost (its format version field is " +
               std::to_string(domain::format_version_field(header)) +
               "); the file's pages verify as a plain database's, read without it (format "
               "version unknown)";
    }
    if (failing > 0 && maps > 0) {
        throw domain::InvalidSdfException(
            "the header page is lost and the file's pages are encrypted: the salt and password "
            "verifier that the header held are gone, so the pages cannot be decrypted: " +
            path);
    }
    infrastructure::require_database_header(header, path);
    return {};
}

}  // namespace

OpenedStorage open_storage(const std::string& path, const std::string& password,
                           std::optional<std::uint64_t> cache_bytes, bool partial_last_page) {
    // One open of the file serves the header and then the pages.
    infrastructure::RandomAccessFile file(path);
    const domain::ByteVector header = infrastructure::read_header_page(file, path);
    if (!partial_last_page ||
        infrastructure::read_format_version(header) != domain::FormatVersion::UNKNOWN) {
        infrastructure::require_database_header(header, path);
    } else {
        // Salvage of a file whose header names no version: its pages may still be a database's.
        OpenedStorage opened;
        opened.header = header;
        auto storage = std::make_shared<infrastructure::FileStorage>(std::move(file), path, nullptr,
                                                                     cache_bytes, true);
        opened.header_lost = judge_lost_header(*storage, header, path);
        opened.trailing_bytes = storage->trailing_bytes();
        opened.storage = std::move(storage);
        return opened;
    }
    OpenedStorage opened;
    opened.encryption_field = infrastructure::read_encryption_field(header);
    opened.format_version = infrastructure::read_format_version(header);
    opened.header = header;
    if (password.empty()) {
        if (opened.encryption_field != 0) {
            throw domain::PasswordRequiredException();
        }
        auto storage = std::make_shared<infrastructure::FileStorage>(
            std::move(file), path, nullptr, cache_bytes, partial_last_page);
        opened.trailing_bytes = storage->trailing_bytes();
        opened.storage = std::move(storage);
        opened.encryption_field = 0;
        opened.resolved_encryption = domain::EncryptionMode::NONE;
        return opened;
    }
    auto cipher = std::make_shared<parsing::SdfPageCipher>(header, password);
    opened.resolved_encryption = cipher->resolved_mode();
    auto storage = std::make_shared<infrastructure::FileStorage>(
        std::move(file), path, std::move(cipher), cache_bytes, partial_last_page);
    opened.trailing_bytes = storage->trailing_bytes();
    opened.storage = std::move(storage);
    return opened;
}

DatabaseComponents build_components(const std::string& path, const std::string& password,
                                    std::optional<std::uint64_t> cache_bytes, Tolerance tolerance) {
    DatabaseComponents components;
    components.opened = open_storage(path, password, cache_bytes, tolerance == Tolerance::kSalvage);
    parsing::LogicalPageResolver::DanglingReferenceHandler on_dangling_reference;
    auto unresolved_long_values = parsing::LobChainRegistry::UnresolvedChains::kFailRow;
    if (tolerance == Tolerance::kSalvage) {
        components.damage_notes = std::make_shared<DamageNotes>();
        on_dangling_reference =
            [notes = components.damage_notes](const parsing::DanglingReference& reference) {
                notes->add(parsing::describe(reference));
            };
        unresolved_long_values = parsing::LobChainRegistry::UnresolvedChains::kFailValueReads;
        if (!components.opened.header_lost.empty()) {
            components.damage_notes->add(components.opened.header_lost);
        }
        if (const std::uint64_t tail = components.opened.trailing_bytes; tail != 0) {
            components.damage_notes->add(
                "the file ends with " + std::to_string(tail) +
                " bytes that are not a whole page (a page cut short); they were not read");
        }
    }
    parsing::CatalogPageScanner::FaultHandler on_page_fault;
    if (components.damage_notes) {
        on_page_fault = [notes = components.damage_notes](const std::string& fault) {
            notes->add(fault);
        };
    }
    auto resolver =
        std::make_shared<parsing::LogicalPageResolver>(std::move(on_dangling_reference));
    components.catalog_scanner =
        std::make_shared<parsing::CatalogPageScanner>(resolver, std::move(on_page_fault));
    components.resolver = resolver;
    components.build_catalog =
        [builder = parsing::TableCatalogBuilder(components.catalog_scanner,
                                                std::make_shared<parsing::CatalogRowDecoder>())](
            domain::IPageStorage& storage) mutable { return builder.build(storage); };
    components.lob_registry = std::make_shared<parsing::LobChainRegistry>(
        components.opened.storage, resolver, unresolved_long_values);
    components.row_decoder = std::make_shared<parsing::RowDecoder>(components.lob_registry);
    components.row_reassembler = std::make_shared<parsing::RowFragmentReassembler>(resolver);
    components.make_output_file = [](const std::string& output_path) {
        return std::unique_ptr<domain::IFileSink>(
            std::make_unique<infrastructure::PrivateOutputFile>(output_path));
    };
    return components;
}

std::shared_ptr<SqlceDatabase> open_database(const std::string& path, const std::string& password,
                                             std::optional<std::uint64_t> cache_bytes,
                                             Tolerance tolerance) {
    return std::make_shared<SqlceDatabase>(
        path, build_components(path, password, cache_bytes, tolerance));
}

bool password_matches_file(const std::string& path, const std::string& password,
                           std::optional<domain::EncryptionMode> mode) {
    const domain::ByteVector header = infrastructure::read_header_page(path);
    infrastructure::require_database_header(header, path);
    parsing::SdfPageCipher cipher(header, password);
    // With a mode given, the password is tested against that mode alone; otherwise the cipher's
    // own check decides. A mismatch is a false result, while a file without a database header is
    // rejected earlier.
    return mode ? cipher.verify_password_with_mode(*mode) : cipher.verify_password();
}

}  // namespace sdf::application
