#pragma once

#include <cstdint>
#include <string>

#include "domain/bytes.h"
#include "domain/database_enums.h"
#include "domain/header_page.h"
#include "infrastructure/random_access_file.h"

namespace sdf::infrastructure {

// Reads the header page (its layout is drawn in domain/header_page.h) on its own, before the
// file is opened as a database.

// The first 4096 bytes of the file at `path`. Throws domain::SdfIOException when the file cannot
// be opened and InvalidSdfException when it is shorter than one page.
domain::ByteVector read_header_page(const std::string& path);
// The same from a file already open, which `path` names in the error.
domain::ByteVector read_header_page(const RandomAccessFile& file, const std::string& path);

// The field readers and the check of a database header live with the layout, in
// domain/header_page.h; they are named here too for the callers that probe a file.
using domain::read_encryption_field;
using domain::read_format_version;
using domain::require_database_header;

domain::FormatVersion get_format_version_from_file(const std::string& path);

// The encryption field as an EncryptionMode carrying its number, which need not be a member.
domain::EncryptionMode get_encryption_mode_from_file(const std::string& path);

}  // namespace sdf::infrastructure
