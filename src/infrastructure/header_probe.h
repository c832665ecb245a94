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

// The first 4096 bytes of the file at `path`. Throws std::runtime_error when the file cannot
// be opened and InvalidSdfException when it is shorter than one page.
domain::ByteVector read_header_page(const std::string& path);
// The same from a file already open, which `path` names in the error.
domain::ByteVector read_header_page(const RandomAccessFile& file, const std::string& path);

// The format version field mapped onto FormatVersion (UNKNOWN for any other value).
domain::FormatVersion read_format_version(domain::ByteSpan header);

// The encryption field, unchanged.
std::uint32_t read_encryption_field(domain::ByteSpan header);

// What makes a header page the header of a database of this format. No field is a signature,
// but the format version field comes close: every file the engine writes holds one of the four
// release numbers there, in plain text even when the file is encrypted, and a file of another
// kind (an SQLite file, an image, zeros, random bytes) holds one of them by chance at odds of
// four in 2^32. The encryption field is read only once the version has passed, so bytes that are
// no database are never taken for an encrypted one. Other header words that the engine always
// writes alike (offset 20 holds 1 in every file seen) are not relied on: their meaning is
// unknown, and a file damaged there still reads. Throws NotAnSdfException when the version field
// is none of the four; `path` is named in the message.
void require_database_header(domain::ByteSpan header, const std::string& path);

domain::FormatVersion get_format_version_from_file(const std::string& path);

// The encryption field as an EncryptionMode carrying its number, which need not be a member.
domain::EncryptionMode get_encryption_mode_from_file(const std::string& path);

}  // namespace sdf::infrastructure
