#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "domain/bytes.h"
#include "domain/row_values.h"
#include "parsing/i_lob_chain_registry.h"
#include "parsing/i_row_decoder.h"
#include "parsing/table_definition.h"

namespace sdf::parsing {

// Decodes user rows, whose stored form is drawn in record_layout.h. A long-value column's
// variable bytes are its total length (u32), 4 bytes not interpreted, then the in-row reference
// that the long-value registry turns into a source.
//
// Columns whose bytes lie outside the row, or whose offsets are inconsistent, are left none.
class RowDecoder : public IRowDecoder {
public:
    static constexpr std::size_t kLobLengthOffset = 0;
    static constexpr std::size_t kLobHeaderSize = 8;  // length, then 4 bytes not interpreted

    explicit RowDecoder(std::shared_ptr<ILobChainRegistry> registry);

    domain::DecodedRow decode_row(const TableRowLayout& layout,
                                  domain::ByteSpan bytes) const override;
    void decode_values(const TableRowLayout& layout, domain::ByteSpan bytes,
                       std::span<const std::size_t> values, IRecordValueSink& sink) const override;

    void decode_long_value(domain::ByteSpan bytes, bool is_text, bool one_byte_text,
                           std::size_t target, IRecordValueSink& sink) const override;

private:
    std::shared_ptr<ILobChainRegistry> registry_;
};

}  // namespace sdf::parsing
