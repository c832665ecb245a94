#pragma once

#include <cstdint>

#include "domain/bytes.h"
#include "domain/database_enums.h"

namespace sdf::domain {

// Matches a password against a file's header and decrypts its pages.
class IPageCipher {
public:
    virtual ~IPageCipher() = default;
    // True when one of the encryption modes makes the password match; the match is remembered.
    virtual bool verify_password() = 0;
    // The plain page, as long as the stored one.
    virtual ByteVector decrypt_page(std::uint64_t page_number, ByteSpan page) = 0;
    // The matched mode; throws InvalidPasswordException when no mode matches.
    virtual EncryptionMode resolved_mode() = 0;
};

}  // namespace sdf::domain
