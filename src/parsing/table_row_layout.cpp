/*
 * Turns a table's column list into lookup tables for decoding its rows. The constructor first
 * builds the record layout, then groups columns by ordinal, so that each value index gets its
 * slice of source columns. From the layout's storage classes it then derives a value kind for each
 * column, and finally a ready plan for each value with exactly one source. The steps build on one
 * another, so their order matters.
 */
#include "parsing/table_row_layout.h"

#include <unordered_map>

#include "domain/column_types.h"

namespace sdf::parsing {

namespace {
namespace ct = domain::column_type;

// Storage class decides before type code: a bit or variable column never reaches the second
// switch, which serves fixed storage alone. Codes without a case fall back to raw bytes, long or
// fixed.
ValueKind value_kind(domain::StorageClass storage, std::uint16_t type_code) {
    switch (storage) {
        case domain::StorageClass::kBit:
            return ValueKind::kBit;
        case domain::StorageClass::kVariable:
            switch (type_code) {
                case ct::kNVarChar:
                    return ValueKind::kVariableText;
                case ct::kVarBinary:
                    return ValueKind::kVariableBytes;
                case ct::kNText:
                    return ValueKind::kLongText;
                default:
                    return ValueKind::kLongBytes;
            }
        case domain::StorageClass::kFixed:
            break;
    }
    switch (type_code) {
        case ct::kTinyInt:
            return ValueKind::kTinyInt;
        case ct::kSmallInt:
            return ValueKind::kSmallInt;
        case ct::kInt:
            return ValueKind::kInt;
        case ct::kBigInt:
            return ValueKind::kBigInt;
        case ct::kReal:
            return ValueKind::kReal;
        case ct::kFloat:
            return ValueKind::kFloat;
        case ct::kMoney:
            return ValueKind::kMoney;
        case ct::kDateTime:
            return ValueKind::kDateTime;
        case ct::kUniqueIdentifier:
            return ValueKind::kGuid;
        case ct::kNumeric:
            return ValueKind::kNumeric;
        case ct::kNChar:
            return ValueKind::kFixedText;
        default:
            return ValueKind::kFixedBytes;
    }
}

// Entries keep the order of the columns, since the constructor pairs place(j) with columns[j].
RecordLayout make_record_layout(const std::vector<ColumnDefinition>& columns) {
    std::vector<RecordColumn> record_columns;
    record_columns.reserve(columns.size());
    for (const ColumnDefinition& column : columns) {
        record_columns.push_back({.storage = domain::column_type_info(column.type_code).storage,
                                  .width = domain::fixed_width(column.type_code, column.size),
                                  .ordinal = column.ordinal});
    }
    return RecordLayout(record_columns);
}
}  // namespace

TableRowLayout::TableRowLayout(const TableDefinition& table, FixedText fixed_text)
    : table_(&table), fixed_text_(fixed_text), record_(make_record_layout(table.columns)) {
    const std::vector<ColumnDefinition>& columns = table.columns;
    const std::size_t n = columns.size();
    // The value each column's decoded value belongs to (see value_sources).
    std::vector<std::size_t> value_index(n);
    bool ordinals_ascending = true;
    for (std::size_t j = 0; j < n; ++j) {
        const bool continues_run = j > 0 && columns[j - 1].ordinal == columns[j].ordinal;
        // Comparing with the previous column alone finds the first of a run: ordinals 0, 1, 1, 2
        // give value indexes 0, 1, 1, 3.
        value_index[j] = continues_run ? value_index[j - 1] : j;
        ordinals_ascending =
            ordinals_ascending && (j == 0 || columns[j - 1].ordinal <= columns[j].ordinal);
    }
    if (!ordinals_ascending) {
        // Equal ordinals may lie apart here, so every index is set anew; try_emplace keeps the
        // first column seen. Ordinals 2, 0, 2 give 0, 1, 0.
        std::unordered_map<std::uint16_t, std::size_t> first_with_ordinal;
        for (std::size_t j = 0; j < n; ++j) {
            value_index[j] = first_with_ordinal.try_emplace(columns[j].ordinal, j).first->second;
        }
    }

    std::vector<std::size_t> source_count(n + 1, 0);
    for (std::size_t j = 0; j < n; ++j) {
        ++source_count[value_index[j]];
    }
    // Running totals of the counts: 1, 2, 0, 1 become 0, 1, 3, 3, 4, so value 1 owns sources_
    // entries 1 and 2, and value 2 owns none.
    sources_begin_.assign(n + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
        sources_begin_[i + 1] = sources_begin_[i] + source_count[i];
    }
    sources_.resize(n);
    // Next free slot of each value's slice. The n + 1 entries make end() - 1 valid even for a
    // table without columns.
    std::vector<std::size_t> filled(sources_begin_.begin(), sources_begin_.end() - 1);
    for (const domain::StorageClass storage :
         {domain::StorageClass::kVariable, domain::StorageClass::kBit,
          domain::StorageClass::kFixed}) {
        // Three passes over all columns put each slice in trying order without sorting, so the
        // cost stays linear however many columns share an ordinal.
        for (std::size_t j = n; j-- > 0;) {
            if (record_.place(j).storage == storage) {
                sources_[filled[value_index[j]]++] = j;
            }
        }
    }
    column_kinds_.resize(n);
    for (std::size_t j = 0; j < n; ++j) {
        column_kinds_[j] = value_kind(record_.place(j).storage, columns[j].type_code);
    }
    all_values_.resize(n);
    plans_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        all_values_[i] = i;
        const std::span<const std::size_t> sources = value_sources(i);
        // With no source or several, the plan keeps its default single_source of false.
        if (sources.size() == 1) {
            const std::size_t j = sources[0];
            plans_[i] = {.single_source = true,
                         .kind = column_kinds_[j],
                         .column = j,
                         .place = record_.place(j),
                         .null_bit = record_.null_bit_of(record_.place(j).ordinal)};
        }
    }
}

}  // namespace sdf::parsing
