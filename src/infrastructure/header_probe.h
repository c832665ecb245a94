#pragma once

#include <cstdint>
#include <string>

#include "domain/bytes.h"
#include "domain/database_enums.h"

namespace sdf::infrastructure {

// The header page is page 0, the first 4096 bytes of the file. The fields read or written here:
//
//   offset   0  u32       header checksum (recomputed when a decrypted copy is exported)
//   offset  16  u32       format version: 3004180, 3505053, 3505625 or 4000000
//   offset  44  u32       physical page number of the Map A page (read by the page resolver)
//   offset  76  96 bytes  password verifier block (encrypted files)
//   offset 184  u32       encryption field: 0 without encryption, anything else encrypted
//   offset 188  4 bytes   verifier salt (encrypted files)
//
// No field is a signature: any 4096 bytes are accepted as a header.
namespace header_layout {
inline constexpr std::size_t kChecksumOffset = 0;
inline constexpr std::size_t kFormatVersionOffset = 16;
inline constexpr std::size_t kMapAPointerOffset = 44;
inline constexpr std::size_t kVerifierBlockOffset = 76;
inline constexpr std::size_t kVerifierBlockSize = 96;
inline constexpr std::size_t kEncryptionFieldOffset = 184;
inline constexpr std::size_t kVerifierSaltOffset = 188;
inline constexpr std::size_t kVerifierSaltSize = 4;
}  // namespace header_layout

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
