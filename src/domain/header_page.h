#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "domain/bytes.h"
#include "domain/database_enums.h"

namespace sdf::domain {

// The header page is page 0, the first 4096 bytes of the file. It is stored in plain in every
// file, encrypted or not, except for the password verifier block. The fields this system reads
// or writes:
//
//   offset   0  u32        header checksum over the page with these four bytes zero (see
//                          header_checksum below)
//   offset  16  u32        format version: 3004180, 3505053, 3505625 or 4000000
//   offset  44  u32        physical page number of the Map A page
//   offset  76  96 bytes   password verifier: CBC ciphertext (zero IV) of the password in
//                          UTF-16LE, zero-padded to 96 bytes, under the key derived from the
//                          password and the verifier salt
//   offset 184  u32        encryption field: 0 without encryption, anything else encrypted
//   offset 188  4 bytes    verifier salt
//   offset 196  124 bytes  further encryption state, not interpreted
//   offset 508  4 bytes    likewise
//
// No field is a signature: any 4096 bytes are accepted as a header.
//
// layout: docs/FORMAT.md, section "The header page"
//
// This module is the one place that reads and checks these fields: the probe that reads page 0
// from a path (infrastructure/header_probe.h), the page cipher, the resolver and the integrity
// check all call the readers below.
namespace header_layout {
inline constexpr std::size_t kChecksumOffset = 0;
inline constexpr std::size_t kChecksumSize = 4;
inline constexpr std::size_t kFormatVersionOffset = 16;
inline constexpr std::size_t kMapAPointerOffset = 44;
inline constexpr std::size_t kVerifierBlockOffset = 76;
inline constexpr std::size_t kVerifierBlockSize = 96;
inline constexpr std::size_t kEncryptionFieldOffset = 184;
inline constexpr std::size_t kEncryptionFieldSize = 4;
inline constexpr std::size_t kVerifierSaltOffset = 188;
inline constexpr std::size_t kVerifierSaltSize = 4;
inline constexpr std::size_t kEncryptionStateOffset = 196;
inline constexpr std::size_t kEncryptionStateSize = 124;
inline constexpr std::size_t kEncryptionTailOffset = 508;
inline constexpr std::size_t kEncryptionTailSize = 4;
}  // namespace header_layout

// The raw fields, read little-endian. `header` holds at least the field read.
std::uint32_t format_version_field(ByteSpan header);
std::uint32_t map_a_pointer(ByteSpan header);
std::uint32_t encryption_field(ByteSpan header);
// The verifier block and salt, as views into `header`.
ByteSpan verifier_block(ByteSpan header);
ByteSpan verifier_salt(ByteSpan header);

// The format version field mapped onto FormatVersion (UNKNOWN for any other value).
FormatVersion read_format_version(ByteSpan header);
// The encryption field, unchanged.
std::uint32_t read_encryption_field(ByteSpan header);
// What makes a header page the header of a database of this format. No field is a signature,
// but the format version field comes close: every file the engine writes holds one of the four
// release numbers there, in plain text even when the file is encrypted, and a file of another
// kind (an SQLite file, an image, zeros, random bytes) holds one of them by chance at odds of
// four in 2^32. The encryption field is read only once the version has passed, so bytes that are
// no database are never taken for an encrypted one. Other header words that the engine always
// writes alike (offset 20 holds 1 in every file seen) are not relied on: their meaning is
// unknown, and a file damaged there still reads. Throws NotAnSdfException when the version field
// is none of the four; `path` is named in the message.
void require_database_header(ByteSpan header, const std::string& path);

// The header's checksum is the page checksum every page carries (domain/page_checksum.h, the
// exact form): the check below is that one. `header` is the whole 4096-byte page.
std::uint32_t stored_header_checksum(ByteSpan header);
std::uint32_t computed_header_checksum(ByteSpan header);
bool header_checksum_matches(ByteSpan header);

// The checksum written into the header of a decrypted copy, computed over the bytes given (the
// caller zeroes the first four): two running sums of little-endian 16-bit words in 32-bit
// arithmetic that wraps, folded to 16 bits (0xFFFF read as 0), combined as s1 * 0xFFFF + s2.
// On every real header page it equals the exact page checksum (a corpus test checks it); it is
// kept, for writing only, so that the copies this system writes stay byte for byte as they were.
std::uint32_t header_checksum(ByteSpan bytes);

// Turns the plain header page of an encrypted file into the header of an unencrypted copy:
// every field that only an encrypted file uses is cleared, so that no trace of the password
// verifier survives, and the checksum is recomputed. `header` is the whole 4096-byte page.
void clear_encryption_fields(std::span<std::uint8_t> header);

}  // namespace sdf::domain
