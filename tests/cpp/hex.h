#pragma once

// Hex text <-> bytes, for writing known-answer vectors as they are published.

#include <cstdint>
#include <string>

#include "domain/bytes.h"

namespace sdf::test {

inline domain::ByteVector from_hex(const std::string& hex) {
    domain::ByteVector bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

inline std::string to_hex(domain::ByteSpan bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t b : bytes) {
        text += kDigits[b >> 4];
        text += kDigits[b & 0xF];
    }
    return text;
}

}  // namespace sdf::test
