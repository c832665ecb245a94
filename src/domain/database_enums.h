#pragma once

#include <cstdint>

namespace sdf::domain {

// How a file's pages are encrypted. The header's encryption field is handed on as this type
// unchanged, so a value may carry a number that names no member; switches need a default path.
enum class EncryptionMode : std::int32_t {
    NONE = 0,
    TRIPLE_DES_SHA1 = 1,
    AES128_SHA1 = 2,
    AES128_SHA256 = 3,
    AES256_SHA512 = 4,
};

// Release of the file format, as the header's format version field spells it.
// UNKNOWN stands for every value that is not one of the four known releases.
enum class FormatVersion : std::int32_t {
    UNKNOWN = 0,
    SQLCE_30 = 3004180,
    SQLCE_35 = 3505053,
    SQLCE_35_SP2 = 3505625,
    SQLCE_40 = 4000000,
};

}  // namespace sdf::domain
