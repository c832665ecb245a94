/*
 * Replays a decoded row as typed builder calls, choosing each call by the type the value's variant
 * holds. The table definition is consulted only to tell real columns from double ones, since both
 * arrive as double. Strings are first turned back into UTF-16LE, and the row is ended once every
 * chosen column has had its call.
 */
#pragma once

// Feeds a decoded row to an ArrowBatchBuilder through the record-value sink, as the record
// decoder does in production: each chosen column's value by its typed call, then end_row. Text
// goes in as stored (UTF-16LE), so the builder's own conversion (lone surrogates to U+FFFD) runs.

#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>

#include "application/arrow_batch_builder.h"
#include "domain/coding.h"
#include "domain/column_types.h"
#include "parsing/table_definition.h"

namespace sdf::test {

// UTF-8 as the reader writes it (a lone surrogate kept as its three-byte pattern) back to the
// UTF-16LE it was stored as.
inline domain::ByteVector stored_utf16(const std::string& utf8) {
    // Expects complete sequences: neither lead nor continuation bytes are checked, and a cut-off
    // sequence would read past the text.
    domain::ByteVector out;
    const auto put = [&out](std::uint32_t unit) {
        std::uint8_t pair[2];
        domain::store_le16(pair, static_cast<std::uint16_t>(unit));
        out.insert(out.end(), pair, pair + 2);
    };
    for (std::size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<std::uint8_t>(utf8[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        // The mask drops the length bits of the lead byte. For é (C3 A9), 0xC3 & 0x1F is 3, and
        // adding the six bits of A9 gives 0xE9.
        std::uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            code = (code << 6) | (static_cast<std::uint8_t>(utf8[i + k]) & 0x3F);
        }
        if (code >= 0x10000) {
            // Code points past 0xFFFF need a surrogate pair: U+1F600 leaves 0xF600, which splits
            // into D83D and DE00.
            put(0xD800 + ((code - 0x10000) >> 10));
            put(0xDC00 + ((code - 0x10000) & 0x3FF));
        } else {
            // A surrogate that stood alone also comes here and goes out as the single unit it was.
            put(code);
        }
        i += length;
    }
    return out;
}

inline void feed_row(application::ArrowBatchBuilder& builder, const parsing::TableDefinition& table,
                     const domain::DecodedRow& row) {
    const auto& columns = builder.columns();
    // The target is a position among the chosen columns, while the table and the row are indexed
    // by table column, hence the lookup through columns.
    for (std::size_t target = 0; target < columns.size(); ++target) {
        const bool real = table.columns[columns[target]].type_code == domain::column_type::kReal;
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::monostate>) {
                    builder.null(target);
                } else if constexpr (std::is_same_v<T, std::int64_t>) {
                    builder.signed_integer(target, v);
                } else if constexpr (std::is_same_v<T, std::uint64_t>) {
                    builder.unsigned_integer(target, v);
                } else if constexpr (std::is_same_v<T, double>) {
                    if (real) {
                        builder.real(target, static_cast<float>(v));
                    } else {
                        builder.double_float(target, v);
                    }
                } else if constexpr (std::is_same_v<T, bool>) {
                    builder.bit(target, v);
                } else if constexpr (std::is_same_v<T, std::string>) {
                    builder.text(target, stored_utf16(v), false);
                } else if constexpr (std::is_same_v<T, domain::ByteVector>) {
                    builder.binary(target, v);
                } else if constexpr (std::is_same_v<T, domain::SqlDateTime>) {
                    builder.datetime(target, v);
                } else if constexpr (std::is_same_v<T, domain::SqlDecimal>) {
                    builder.numeric(target, v);
                } else if constexpr (std::is_same_v<T, domain::SqlGuid>) {
                    builder.guid(target, v);
                } else if constexpr (std::is_same_v<T, domain::LazyLob>) {
                    builder.long_value(target, v);
                } else {
                    // A new alternative in the variant stops compilation here instead of being
                    // passed on as money.
                    static_assert(std::is_same_v<T, domain::SqlMoney>);
                    builder.money(target, v);
                }
            },
            row.at(columns[target]).second);
    }
    // Not reached when a typed call throws, so a refused value leaves the row unfinished.
    builder.end_row();
}

}  // namespace sdf::test
