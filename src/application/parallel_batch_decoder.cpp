/*
 * Turns each page share into Arrow batches on a worker thread: begin() places the row iterator,
 * then repeated next() calls drain it, while the share walk queues and orders the results.
 */
#include "application/parallel_batch_decoder.h"

#include <algorithm>
#include <utility>

namespace sdf::application {

void ArrowBatchChunker::begin(const TableRowRange& share, std::uint64_t expected_rows) {
    rows_ = 0;
    position_.emplace(share.before_first());  // the walk keeps what it reads
    builder_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(batch_rows_, expected_rows)));
}

bool ArrowBatchChunker::next(ArrowArray& out) {
    try {
        while (!builder_.full(batch_rows_)) {
            if (!position_->next_record()) {
                break;
            }
            position_->decode_record_into(builder_.columns(), builder_);
            builder_.end_row();
            // Counted only once the row is complete, so after a throw rows() is the damaged row's
            // zero-based place: 7 if the eighth row fails.
            ++rows_;
        }
    } catch (...) {
        // The batch under way holds a part of the damaged row: it is dropped.
        builder_.discard_rows();
        throw;
    }
    // With 1000-row batches, a 2000-row share gives two batches, and the third call ends here.
    if (builder_.rows() == 0) {
        return false;
    }
    builder_.finish(&out);
    return true;
}

ParallelBatchDecoder::ParallelBatchDecoder(const TableRowRange& range,
                                           std::vector<std::size_t> columns, std::size_t batch_rows,
                                           unsigned threads)
    : walk_(range, share_pages(range, batch_rows), threads,
            [&table = range.table(), columns = std::move(columns), batch_rows] {
                // Runs on each worker, so the table, held by reference, must outlive the walk.
                return std::make_unique<ArrowBatchChunker>(table, columns, batch_rows);
            }) {}

}  // namespace sdf::application
