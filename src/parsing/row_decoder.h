#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "domain/bytes.h"
#include "domain/row_values.h"
#include "parsing/i_lob_chain_registry.h"
#include "parsing/i_row_decoder.h"
#include "parsing/table_definition.h"

namespace sdf::parsing {

// The stored form of a user row (all integers little-endian). N columns, B of them bit columns
// (type 15), V of them variable-length (nvarchar, ntext, varbinary, image); every other type is
// fixed-width.
//
//   offset 0          4 bytes      row header, not interpreted
//   offset 4          NB bytes     null bitmap, NB = ceil(N / 8): bit o%8 of byte o/8 is set
//                                  when the column with ordinal o is null
//   offset 4+NB       BB bytes     bit values, BB = ceil(B / 8): bit k%8 of byte k/8 is the k-th
//                                  bit column's value, counted in table order
//   offset X=4+NB+BB  sum(widths)  fixed part: every fixed-width column in table order at its
//                                  width, present whether the column is null or not
//   offset F          2*V bytes    offset array, one u16 per variable-length column:
//                                  bits 0-14 its start within the variable data,
//                                  bit 15 its one-byte-text flag
//   offset F+2V       to the end   variable data: column i is [start i, start i+1), the last
//                                  column [start V-1, end of row)
//
// A long-value column's variable bytes are its total length (u32), 4 bytes not interpreted,
// then the in-row reference that the long-value registry turns into a source.
//
// Columns whose bytes lie outside the row, or whose offsets are inconsistent, are left none.
class RowDecoder : public IRowDecoder {
public:
    static constexpr std::size_t kRowHeaderSize = 4;
    static constexpr std::size_t kOffsetEntrySize = 2;
    static constexpr std::uint16_t kOffsetStartMask = 0x7FFF;
    static constexpr std::uint16_t kOneByteTextFlag = 0x8000;
    static constexpr std::size_t kLobLengthOffset = 0;
    static constexpr std::size_t kLobHeaderSize = 8;  // length, then 4 bytes not interpreted

    explicit RowDecoder(std::shared_ptr<ILobChainRegistry> registry);

    domain::DecodedRow decode_row(const TableDefinition& table,
                                  domain::ByteSpan bytes) const override;

private:
    domain::SqlValue decode_variable(const ColumnDefinition& column, domain::ByteSpan bytes,
                                     bool one_byte_text) const;

    std::shared_ptr<ILobChainRegistry> registry_;
};

}  // namespace sdf::parsing
