#pragma once

#include <cstdint>
#include <span>

#include "domain/bytes.h"
#include "domain/database_enums.h"

namespace sdf::domain {

// Matches a password against a file's header and decrypts its pages.
class IPageCipher {
public:
    virtual ~IPageCipher() = default;
    // True when one of the encryption modes makes the password match; the match is remembered.
    virtual bool verify_password() = 0;
    // Turns the stored page into its plain bytes in place (the length does not change).
    virtual void decrypt_page_in_place(std::uint64_t page_number, std::span<std::uint8_t> page) = 0;
    // The matched mode; throws InvalidPasswordException when no mode matches.
    virtual EncryptionMode resolved_mode() = 0;
};

}  // namespace sdf::domain
