#pragma once

#include <cstdint>
#include <string>

#include "domain/bytes.h"
#include "domain/database_enums.h"
#include "domain/header_page.h"

namespace sdf::infrastructure {

// Reads the header page (its layout is drawn in domain/header_page.h) on its own, before the
// file is opened as a database.

// The first 4096 bytes of the file at `path`. Throws std::runtime_error when the file cannot
// be opened and InvalidSdfException when it is shorter than one page.
domain::ByteVector read_header_page(const std::string& path);

// The format version field mapped onto FormatVersion (UNKNOWN for any other value).
domain::FormatVersion read_format_version(domain::ByteSpan header);

// The encryption field, unchanged.
std::uint32_t read_encryption_field(domain::ByteSpan header);

domain::FormatVersion get_format_version_from_file(const std::string& path);

// The encryption field as an EncryptionMode carrying its number, which need not be a member.
domain::EncryptionMode get_encryption_mode_from_file(const std::string& path);

}  // namespace sdf::infrastructure
