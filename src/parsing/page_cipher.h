#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "domain/bytes.h"
#include "domain/database_enums.h"
#include "domain/header_page.h"
#include "domain/i_page_cipher.h"

namespace sdf::parsing {

// layout: docs/FORMAT.md, section "Encryption"
//
// Finds out which encryption mode a file uses by matching a password against the header's
// password verifier, and decrypts the file's pages under that mode. It keeps copies of the
// header fields it needs and never touches the file itself.
//
// The password is tried in two encodings. The primary one is its real UTF-16LE form (the string
// decoded as UTF-8). For a non-ASCII password a second candidate is kept: one code unit per byte
// of the string, so that a verifier written from a byte-wise conversion still matches. An ASCII
// password has one form only, and a string that is not valid UTF-8 has only the byte-per-unit
// form. Whichever form matched is remembered with the mode and used for every key after that.
class SdfPageCipher final : public domain::IPageCipher {
public:
    // `header` is the header page as stored (at least 192 bytes). Throws std::invalid_argument
    // with "password exceeds maximum supported length" when the primary form of the password has
    // more than 40 UTF-16 code units, and for a header too short to hold the verifier fields.
    // Nothing is verified here.
    SdfPageCipher(domain::ByteSpan header, std::string password);
    SdfPageCipher(const SdfPageCipher&) = delete;
    SdfPageCipher& operator=(const SdfPageCipher&) = delete;
    // Wipes every encoding of the password.
    ~SdfPageCipher() override;

    // Tries the modes TRIPLE_DES_SHA1, AES128_SHA1, AES128_SHA256, AES256_SHA512 in this order,
    // each with the primary password form and then the alternative; the first match is kept.
    // Once resolved, answers true without further work.
    bool verify_password() override;

    // Page 0: the header with its verifier block decrypted. Pages of type 0-2: an unchanged
    // copy. Other pages: bytes 0-15 as stored, the rest decrypted under the page's salt. Throws
    // InvalidPasswordException when a key is needed and the password matches no mode.
    void decrypt_page_in_place(std::uint64_t page_number, std::span<std::uint8_t> page) override;
    // The same on a copy of `page`.
    domain::ByteVector decrypt_page(std::uint64_t page_number, domain::ByteSpan page);

    // The resolved mode; throws InvalidPasswordException when no mode matches.
    domain::EncryptionMode resolved_mode() override;

    // Whether the password matches under `mode` (either form); a match becomes the resolved mode,
    // a miss changes nothing. Throws UnsupportedEncryptionModeException for NONE or a number
    // that names no mode.
    bool verify_password_with_mode(domain::EncryptionMode mode);

    // Size of the header's password verifier block, and of the verifier salt and every page
    // salt.
    static constexpr std::size_t kVerifierSize = domain::header_layout::kVerifierBlockSize;
    static constexpr std::size_t kSaltSize = domain::header_layout::kVerifierSaltSize;

private:
    bool try_mode(domain::EncryptionMode mode, domain::ByteSpan password_form) const;
    bool try_forms(domain::EncryptionMode mode);
    domain::ByteSpan matched_form() const;
    void wipe_password_forms();

    // The password in its primary UTF-16LE form, 0 to 80 bytes.
    domain::ByteVector password_utf16_;
    // The byte-per-code-unit form, when it differs from the primary one and fits the verifier.
    std::optional<domain::ByteVector> password_byte_units_;
    // Header bytes 76-171 and 188-191, copied at construction.
    std::array<std::uint8_t, kVerifierSize> verifier_block_{};
    std::array<std::uint8_t, kSaltSize> verifier_salt_{};
    // Meaningful only while verified_ is set.
    domain::EncryptionMode mode_ = domain::EncryptionMode::NONE;
    bool matched_byte_units_ = false;
    bool verified_ = false;
};

}  // namespace sdf::parsing
