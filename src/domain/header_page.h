#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "domain/bytes.h"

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

// The checksum stored in the first four bytes of the header page, computed over the page with
// those four bytes zero: two running sums of little-endian 16-bit words in 32-bit arithmetic
// that wraps, folded to 16 bits (0xFFFF read as 0), combined as s1 * 0xFFFF + s2.
std::uint32_t header_checksum(ByteSpan bytes);

// Turns the plain header page of an encrypted file into the header of an unencrypted copy:
// every field that only an encrypted file uses is cleared, so that no trace of the password
// verifier survives, and the checksum is recomputed. `header` is the whole 4096-byte page.
void clear_encryption_fields(std::span<std::uint8_t> header);

}  // namespace sdf::domain
