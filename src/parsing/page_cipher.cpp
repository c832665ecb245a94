#include "parsing/page_cipher.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "crypto/aes_cbc.h"
#include "crypto/sha.h"
#include "crypto/triple_des_cbc.h"
#include "domain/errors.h"
#include "domain/header_page.h"
#include "domain/secure_wipe.h"
#include "parsing/page_format.h"

namespace sdf::parsing {

using domain::ByteSpan;
using domain::ByteVector;
using domain::EncryptionMode;

namespace {

// The header page (page 0) is plain except for its password verifier block; every other page
// keeps its first 16 bytes plain and has the rest encrypted unless its kind stays plain. The page
// number enters neither key nor IV. Both layouts are drawn beside their constants:
// domain/header_page.h and parsing/page_format.h.
namespace header = domain::header_layout;
constexpr std::size_t kVerifierEnd = header::kVerifierBlockOffset + header::kVerifierBlockSize;
constexpr std::size_t kMinimumHeaderSize = header::kVerifierSaltOffset + header::kVerifierSaltSize;
// A page shorter than the word holding its kind cannot be classified.
constexpr std::size_t kKindEnd = page_layout::kOwnIdOffset + 4;

constexpr std::uint64_t kHeaderPageNumber = 0;
// The verifier salt and every page salt are raw bytes, hashed after the password.
constexpr std::size_t kSaltSize = SdfPageCipher::kSaltSize;
static_assert(header::kVerifierSaltSize == kSaltSize && page_layout::kSaltSize == kSaltSize);

// The verifier holds the password's UTF-16LE form zero-padded to 96 bytes; 40 code units (80
// bytes) keep it inside.
constexpr std::size_t kMaxPasswordCodeUnits = 40;
constexpr std::size_t kCodeUnitSize = 2;
// A UTF-8 string of more bytes than this has more than 40 code units in any encoding here
// (a code unit takes at most 3 UTF-8 bytes), so it is refused before anything is allocated.
constexpr std::size_t kMaxPasswordBytes = 3 * kMaxPasswordCodeUnits;

constexpr const char* kHeaderTooShort = "header page too short to hold the password verifier";
constexpr const char* kPageTooShort = "page too short to decrypt";

// Key material per mode: the hash that yields it and how many of its first bytes form the key.
constexpr std::size_t kTripleDesKeySize = crypto::kTripleDesKeySize;  // of 40 expanded bytes
constexpr std::size_t kAes128KeySize = crypto::kAes128KeySize;        // of 40 or 32 bytes
constexpr std::size_t kAes256KeySize = crypto::kAes256KeySize;        // of 64 bytes
constexpr std::size_t kMaxKeyMaterialSize = crypto::kSha512DigestSize;
constexpr std::size_t kMaxHashInputSize = kMaxPasswordCodeUnits * kCodeUnitSize + kSaltSize;

constexpr std::array<EncryptionMode, 4> kResolutionOrder = {
    EncryptionMode::TRIPLE_DES_SHA1, EncryptionMode::AES128_SHA1, EncryptionMode::AES128_SHA256,
    EncryptionMode::AES256_SHA512};

void append_unit(ByteVector& out, std::uint32_t unit) {
    out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    out.push_back(static_cast<std::uint8_t>(unit >> 8));
}

// Strict UTF-8 to UTF-16LE: overlong forms, surrogate code points, values above U+10FFFF and
// truncated sequences make the string invalid. `out` must have room reserved for
// 2 * text.size() bytes so that it never reallocates (a reallocation would free unwiped bytes).
bool append_utf16le_from_utf8(std::string_view text, ByteVector& out) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<std::uint8_t>(text[i]);
        std::size_t length;
        std::uint32_t cp;
        std::uint32_t min_cp;
        if (lead < 0x80) {
            length = 1;
            cp = lead;
            min_cp = 0;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            cp = lead & 0x1F;
            min_cp = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            cp = lead & 0x0F;
            min_cp = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            cp = lead & 0x07;
            min_cp = 0x10000;
        } else {
            return false;
        }
        if (text.size() - i < length) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<std::uint8_t>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (next & 0x3F);
        }
        if (cp < min_cp || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        if (cp < 0x10000) {
            append_unit(out, cp);
        } else {
            const std::uint32_t v = cp - 0x10000;
            append_unit(out, 0xD800 | (v >> 10));
            append_unit(out, 0xDC00 | (v & 0x3FF));
        }
        i += length;
    }
    return true;
}

void append_byte_units(std::string_view text, ByteVector& out) {
    for (char c : text) {
        append_unit(out, static_cast<std::uint8_t>(c));
    }
}

void wipe_vector(ByteVector& bytes) {
    domain::secure_wipe(bytes.data(), bytes.size());
    bytes.clear();
}

// Fills `material` with the mode's key material for the password form and salt (password first,
// salt second) and returns how many of its first bytes are the key.
std::size_t derive_key(EncryptionMode mode, ByteSpan password_utf16, ByteSpan salt,
                       std::array<std::uint8_t, kMaxKeyMaterialSize>& material) {
    switch (mode) {
        case EncryptionMode::TRIPLE_DES_SHA1:
        case EncryptionMode::AES128_SHA1: {
            const std::size_t key_size =
                mode == EncryptionMode::TRIPLE_DES_SHA1 ? kTripleDesKeySize : kAes128KeySize;
            crypto::sha1_expand_key_into(password_utf16, salt,
                                         std::span<std::uint8_t>(material.data(), key_size));
            return key_size;
        }
        case EncryptionMode::AES128_SHA256:
        case EncryptionMode::AES256_SHA512: {
            std::array<std::uint8_t, kMaxHashInputSize> input;
            const std::size_t input_size = password_utf16.size() + salt.size();
            std::copy(password_utf16.begin(), password_utf16.end(), input.begin());
            std::copy(salt.begin(), salt.end(), input.begin() + password_utf16.size());
            const ByteSpan message(input.data(), input_size);
            std::size_t key_size;
            if (mode == EncryptionMode::AES128_SHA256) {
                crypto::Sha256Digest digest = crypto::sha256(message);
                std::memcpy(material.data(), digest.data(), digest.size());
                domain::secure_wipe(digest.data(), digest.size());
                key_size = kAes128KeySize;
            } else {
                crypto::Sha512Digest digest = crypto::sha512(message);
                std::memcpy(material.data(), digest.data(), digest.size());
                domain::secure_wipe(digest.data(), digest.size());
                key_size = kAes256KeySize;
            }
            domain::secure_wipe(input.data(), input.size());
            return key_size;
        }
        default:
            throw domain::UnsupportedEncryptionModeException(static_cast<std::uint32_t>(mode));
    }
}

// Derives the key for (mode, password form, salt) and CBC-decrypts `ciphertext` into `out`
// with a zero IV. Nothing is cached: every call derives its key and builds its decryptor anew.
void decrypt_with_mode(EncryptionMode mode, ByteSpan password_utf16, ByteSpan salt,
                       ByteSpan ciphertext, std::span<std::uint8_t> out) {
    std::array<std::uint8_t, kMaxKeyMaterialSize> material;
    const std::size_t key_size = derive_key(mode, password_utf16, salt, material);
    const ByteSpan key(material.data(), key_size);
    try {
        if (mode == EncryptionMode::TRIPLE_DES_SHA1) {
            constexpr std::array<std::uint8_t, crypto::kDesBlockSize> kZeroIv{};
            const crypto::TripleDesCbcDecryptor decryptor(key, kZeroIv);
            decryptor.decrypt_into(ciphertext, out);
        } else {
            constexpr std::array<std::uint8_t, crypto::kAesBlockSize> kZeroIv{};
            const crypto::AesCbcDecryptor decryptor(key, kZeroIv);
            decryptor.decrypt_into(ciphertext, out);
        }
    } catch (...) {
        domain::secure_wipe(material.data(), material.size());
        throw;
    }
    domain::secure_wipe(material.data(), material.size());
}

}  // namespace

SdfPageCipher::SdfPageCipher(ByteSpan header, std::string password) {
    if (password.size() > kMaxPasswordBytes) {
        domain::secure_wipe(password.data(), password.size());
        throw domain::PasswordTooLongException();
    }
    const std::string_view text(password);
    const bool ascii = std::all_of(text.begin(), text.end(),
                                   [](char c) { return static_cast<std::uint8_t>(c) < 0x80; });
    password_utf16_.reserve(kCodeUnitSize * text.size());
    if (append_utf16le_from_utf8(text, password_utf16_)) {
        if (!ascii && text.size() <= kMaxPasswordCodeUnits) {
            password_byte_units_.emplace();
            password_byte_units_->reserve(kCodeUnitSize * text.size());
            append_byte_units(text, *password_byte_units_);
        }
    } else {
        wipe_vector(password_utf16_);
        append_byte_units(text, password_utf16_);
    }
    domain::secure_wipe(password.data(), password.size());

    if (password_utf16_.size() > kCodeUnitSize * kMaxPasswordCodeUnits) {
        wipe_password_forms();
        throw domain::PasswordTooLongException();
    }
    if (header.size() < kMinimumHeaderSize) {
        wipe_password_forms();
        throw std::invalid_argument(kHeaderTooShort);
    }
    const ByteSpan block = domain::verifier_block(header);
    const ByteSpan salt = domain::verifier_salt(header);
    std::copy(block.begin(), block.end(), verifier_block_.begin());
    std::copy(salt.begin(), salt.end(), verifier_salt_.begin());
}

SdfPageCipher::~SdfPageCipher() {
    wipe_password_forms();
}

void SdfPageCipher::wipe_password_forms() {
    wipe_vector(password_utf16_);
    if (password_byte_units_) {
        wipe_vector(*password_byte_units_);
    }
}

bool SdfPageCipher::try_mode(EncryptionMode mode, ByteSpan password_form) const {
    std::array<std::uint8_t, kVerifierSize> plain;
    decrypt_with_mode(mode, password_form, verifier_salt_, verifier_block_, plain);
    // The expected plaintext is the form followed by zero bytes; compare without an early exit.
    std::uint8_t difference = 0;
    for (std::size_t i = 0; i < plain.size(); ++i) {
        const std::uint8_t expected = i < password_form.size() ? password_form[i] : 0;
        difference |= static_cast<std::uint8_t>(plain[i] ^ expected);
    }
    domain::secure_wipe(plain.data(), plain.size());
    return difference == 0;
}

bool SdfPageCipher::try_forms(EncryptionMode mode) {
    if (try_mode(mode, password_utf16_)) {
        mode_ = mode;
        matched_byte_units_ = false;
        verified_ = true;
        return true;
    }
    if (password_byte_units_ && try_mode(mode, *password_byte_units_)) {
        mode_ = mode;
        matched_byte_units_ = true;
        verified_ = true;
        return true;
    }
    return false;
}

ByteSpan SdfPageCipher::matched_form() const {
    return matched_byte_units_ ? ByteSpan(*password_byte_units_) : ByteSpan(password_utf16_);
}

bool SdfPageCipher::verify_password() {
    if (verified_) {
        return true;
    }
    for (EncryptionMode mode : kResolutionOrder) {
        if (try_forms(mode)) {
            return true;
        }
    }
    return false;
}

bool SdfPageCipher::verify_password_with_mode(EncryptionMode mode) {
    if (verified_ && mode_ == mode) {
        return true;
    }
    return try_forms(mode);
}

EncryptionMode SdfPageCipher::resolved_mode() {
    if (!verify_password()) {
        throw domain::InvalidPasswordException();
    }
    return mode_;
}

ByteVector SdfPageCipher::decrypt_page(std::uint64_t page_number, ByteSpan page) {
    ByteVector plain(page.begin(), page.end());
    try {
        decrypt_page_in_place(page_number, plain);
    } catch (...) {
        domain::secure_wipe(plain.data(), plain.size());
        throw;
    }
    return plain;
}

void SdfPageCipher::decrypt_page_in_place(std::uint64_t page_number, std::span<std::uint8_t> page) {
    if (page_number == kHeaderPageNumber) {
        if (page.size() < kVerifierEnd) {
            throw std::invalid_argument(kPageTooShort);
        }
        if (!verify_password()) {
            throw domain::InvalidPasswordException();
        }
        decrypt_with_mode(mode_, matched_form(), verifier_salt_, verifier_block_,
                          page.subspan(header::kVerifierBlockOffset, header::kVerifierBlockSize));
        return;
    }

    if (page.size() < kKindEnd) {
        throw std::invalid_argument(kPageTooShort);
    }
    if (page_kind::stays_plain(PageView(page).kind())) {
        return;
    }
    if (page.size() < page_layout::kPageHeaderSize) {
        throw std::invalid_argument(kPageTooShort);
    }
    if (!verify_password()) {
        throw domain::InvalidPasswordException();
    }
    // The salt is copied out first: the body is decrypted over itself, and the key is derived
    // from the salt before any byte changes.
    std::array<std::uint8_t, kSaltSize> salt;
    std::memcpy(salt.data(), page.data() + page_layout::kSaltOffset, kSaltSize);
    const std::span<std::uint8_t> body = page.subspan(page_layout::kPageHeaderSize);
    decrypt_with_mode(mode_, matched_form(), salt, body, body);
}

}  // namespace sdf::parsing
