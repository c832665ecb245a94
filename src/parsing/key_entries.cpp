/*
 * Turns the raw bytes of a key into column ordinals by stepping through its fixed-size entries and
 * widening the one ordinal byte of each.
 */
#include "parsing/key_entries.h"

namespace sdf::parsing {

std::optional<std::vector<std::uint16_t>> key_column_ordinals(domain::ByteSpan key) {
    if (key.empty() || key.size() % key_entry::kSize != 0) {
        return std::nullopt;
    }
    std::vector<std::uint16_t> ordinals;
    ordinals.reserve(key.size() / key_entry::kSize);
    for (std::size_t at = 0; at < key.size(); at += key_entry::kSize) {
        ordinals.push_back(key[at + key_entry::kOrdinalOffset]);
    }
    return ordinals;
}

}  // namespace sdf::parsing
