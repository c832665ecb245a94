/*
 * Turns a decoded SqlValue into one line of text: a word for the kind of value, then its content,
 * with strings and binary data in hex so that unprintable bytes stay visible in a failed
 * comparison.
 */
#pragma once

// A canonical text for a decoded value, so that tables of expected values compare and print
// simply: "int 5", "text 68c3a9" (the UTF-8 bytes in hex), "numeric p5 s2 -12345", ...

#include <cstdio>
#include <string>

#include "domain/row_values.h"
#include "hex.h"

namespace sdf::test {

inline std::string hex_of_text(const std::string& utf8) {
    return to_hex({reinterpret_cast<const std::uint8_t*>(utf8.data()), utf8.size()});
}

inline std::string describe(const domain::SqlValue& v) {
    char buf[64];
    // The case numbers are positions in SqlValue's list of alternatives, so reordering that list
    // means renumbering here.
    switch (v.index()) {
        case 0:
            return "none";
        case 1:
            return "int " + std::to_string(std::get<1>(v));
        case 2:
            return "uint " + std::to_string(std::get<2>(v));
        case 3:
            // 17 significant digits tell any two different doubles apart.
            std::snprintf(buf, sizeof buf, "double %.17g", std::get<3>(v));
            return buf;
        case 4:
            return std::get<4>(v) ? "bool true" : "bool false";
        case 5:
            return "text " + hex_of_text(std::get<5>(v));
        case 6:
            return "bytes " + to_hex(std::get<6>(v));
        case 7: {
            const auto& d = std::get<7>(v);
            return "datetime " + std::to_string(d.days) + "/" + std::to_string(d.ticks);
        }
        case 8: {
            const auto& d = std::get<8>(v);
            // Digits stay unscaled: precision 5, scale 2 and -123.45 give "numeric p5 s2 -12345".
            return "numeric p" + std::to_string(d.precision) + " s" + std::to_string(d.scale) +
                   (d.positive ? " +" : " -") + d.digits();
        }
        case 9:
            return "guid " + to_hex(std::get<9>(v).bytes);
        case 10: {
            // Only kind and size are shown, so two lobs that differ just in content describe
            // alike.
            const auto& lob = std::get<10>(v);
            return std::string("lob ") + (lob.is_text() ? "text" : "image") +
                   (lob.single_byte() ? " single-byte" : "") + " size " +
                   std::to_string(lob.size());
        }
        default:
            return "money " + std::get<11>(v).decimal_text();
    }
}

}  // namespace sdf::test
