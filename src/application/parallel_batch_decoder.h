#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "application/arrow_batch_builder.h"
#include "application/arrow_c_abi.h"
#include "application/parallel_share_walk.h"
#include "application/table_row_range.h"

namespace sdf::application {

// What one thread of a parallel Arrow walk makes its shares' rows into: batches of at most
// `batch_rows` rows (ArrowBatchBuilder), a batch also ending where the share does.
class ArrowBatchChunker {
public:
    using Chunk = ArrowArray;

    ArrowBatchChunker(const parsing::TableDefinition& table,
                      const std::vector<std::size_t>& columns, std::size_t batch_rows)
        : builder_(table, columns), batch_rows_(batch_rows) {}

    void begin(const TableRowRange& share, std::uint64_t expected_rows);
    bool next(ArrowArray& out);
    std::uint64_t rows() const { return rows_; }
    static void release(ArrowArray& batch) {
        if (batch.release != nullptr) {
            batch.release(&batch);
        }
    }

private:
    ArrowBatchBuilder builder_;
    std::size_t batch_rows_;
    std::optional<TableRowRange::iterator> position_;
    std::uint64_t rows_ = 0;
};

// Decodes a table's rows into Arrow batches on several threads (ParallelShareWalk), each share
// sized to hold about one batch of rows, and hands the batches out in storage order.
class ParallelBatchDecoder {
public:
    // `range` is a whole walk; `columns` positions in its table's columns; `threads` >= 2.
    ParallelBatchDecoder(const TableRowRange& range, std::vector<std::size_t> columns,
                         std::size_t batch_rows, unsigned threads);

    // The next batch into `out`; false after the last. A damaged row raises as a whole walk
    // would, naming the row's place in storage order ("row N of table T").
    bool next(ArrowArray* out) { return walk_.next(*out); }

private:
    ParallelShareWalk<ArrowBatchChunker> walk_;
};

}  // namespace sdf::application
