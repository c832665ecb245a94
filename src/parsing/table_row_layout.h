#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "parsing/record_layout.h"
#include "parsing/table_definition.h"

namespace sdf::parsing {

// How a column's stored bytes become a value, decided once per column from its type and storage
// class, so that a row's decoding takes one branch a value. The fixed-width kinds come first.
enum class ValueKind : std::uint8_t {
    kTinyInt,
    kSmallInt,
    kInt,
    kBigInt,
    kReal,
    kFloat,
    kMoney,
    kDateTime,
    kGuid,
    kNumeric,
    kFixedText,   // nchar
    kFixedBytes,  // binary, rowversion, and fixed-width types without a decoding
    kBit,
    kVariableText,   // nvarchar
    kVariableBytes,  // varbinary
    kLongText,       // ntext
    kLongBytes,      // image, and variable-length types without a decoding
};

inline bool is_fixed_width(ValueKind kind) {
    return kind < ValueKind::kBit;
}

// What decoding one table's rows needs, worked out once per table from its columns: the record
// layout of its rows, and which value of a decoded row each column fills. Refers to the table,
// which must outlive it.
// How fixed-width text (nchar) is handed over: as stored, padded with spaces to its declared
// width, or with the spaces at its end cut off (U+0020 only, the engine's padding).
enum class FixedText : std::uint8_t { kAsStored, kTrimmed };

class TableRowLayout {
public:
    explicit TableRowLayout(const TableDefinition& table,
                            FixedText fixed_text = FixedText::kAsStored);

    const TableDefinition& table() const { return *table_; }
    const RecordLayout& record() const { return record_; }
    // A decoded value belongs to the first column of the table with the decoded column's
    // ordinal: with columns sorted by ordinal, the start of its run of equal ordinals. A damaged
    // catalog may give thousands of columns one ordinal.
    //
    // The columns whose decoded values fill value `index`, in the order to try them: the value is
    // the first of them that the record holds. Normally the column itself alone; empty for a
    // column that another column of its ordinal fills. When several columns share an ordinal
    // their values are tried variable ones first, then bit ones, then fixed ones, each kind
    // from the last column back.
    std::span<const std::size_t> value_sources(std::size_t index) const {
        return std::span(sources_).subspan(sources_begin_[index],
                                           sources_begin_[index + 1] - sources_begin_[index]);
    }
    // How value `index` is read when one column alone fills it, as it does unless the catalog
    // gives several columns one ordinal: everything the decoder looks up for it, in one place.
    struct ValuePlan {
        bool single_source = false;  // false: decode through value_sources()
        ValueKind kind = ValueKind::kFixedBytes;
        std::size_t column = 0;  // the one source column
        RecordLayout::Place place;
        RecordLayout::NullBit null_bit;
    };
    const ValuePlan& plan(std::size_t index) const { return plans_[index]; }
    // How column `column` is decoded.
    ValueKind column_kind(std::size_t column) const { return column_kinds_[column]; }
    // 0, 1, ... n-1: every value of a row, in column order.
    std::span<const std::size_t> all_values() const { return all_values_; }
    bool trims_fixed_text() const { return fixed_text_ == FixedText::kTrimmed; }

private:
    const TableDefinition* table_;
    FixedText fixed_text_;
    RecordLayout record_;
    std::vector<std::size_t> sources_;
    std::vector<std::size_t> sources_begin_;  // n + 1 entries into sources_
    std::vector<std::size_t> all_values_;
    std::vector<ValuePlan> plans_;
    std::vector<ValueKind> column_kinds_;
};

}  // namespace sdf::parsing
