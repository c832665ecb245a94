#pragma once

#include <cstddef>
#include <vector>

#include "parsing/record_layout.h"
#include "parsing/table_definition.h"

namespace sdf::parsing {

// What decoding one table's rows needs, worked out once per table from its columns: the record
// layout of its rows, and which value of a decoded row each column fills. Refers to the table,
// which must outlive it.
class TableRowLayout {
public:
    explicit TableRowLayout(const TableDefinition& table);

    const TableDefinition& table() const { return *table_; }
    const RecordLayout& record() const { return record_; }
    // A decoded value belongs to the first column of the table with the decoded column's
    // ordinal: with columns sorted by ordinal, the start of its run of equal ordinals. A damaged
    // catalog may give thousands of columns one ordinal.
    std::size_t value_index(std::size_t column) const { return value_index_[column]; }

private:
    const TableDefinition* table_;
    RecordLayout record_;
    std::vector<std::size_t> value_index_;
};

}  // namespace sdf::parsing
