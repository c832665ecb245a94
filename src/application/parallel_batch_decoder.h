#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "application/arrow_c_abi.h"
#include "application/table_row_range.h"

namespace sdf::application {

class ArrowBatchBuilder;

// Decodes a table's rows into Arrow batches on several threads and hands the batches out in
// storage order, as one walk would.
//
// The table's page list is cut into shares of consecutive pages, each sized to hold about one
// batch of rows (from the row count the root page stores). The threads take shares in page
// order and each walks its own share (TableRowRange::share): a row belongs to the share that
// holds its head, however far its continuation reaches. A share's batches wait until every
// share before it has been handed out. At most `threads` x 2 shares are taken and not yet
// handed out, so memory stays bounded however slow the reader is.
//
// The threads use no Python. Destroying the decoder stops them (a share under way ends at its
// next batch) and waits for them.
class ParallelBatchDecoder {
public:
    // `range` is a whole walk; `columns` positions in its table's columns; `threads` >= 2.
    ParallelBatchDecoder(const TableRowRange& range, std::vector<std::size_t> columns,
                         std::size_t batch_rows, unsigned threads);
    ~ParallelBatchDecoder();
    ParallelBatchDecoder(const ParallelBatchDecoder&) = delete;
    ParallelBatchDecoder& operator=(const ParallelBatchDecoder&) = delete;

    // The pages of one share for a walk of `batch_rows`-row batches.
    static std::uint64_t share_pages(const TableRowRange& range, std::size_t batch_rows);
    // The rows a page of the table holds on average, by its stored row count.
    static std::uint64_t rows_per_page(const TableRowRange& range);

    // The next batch into `out`; false after the last. A damaged row raises as a whole walk
    // would, naming the row's place in storage order ("row N of table T").
    bool next(ArrowArray* out);

private:
    struct Share {
        std::uint64_t first_page = 0;
        std::uint64_t end_page = 0;
        std::deque<ArrowArray> batches;
        std::uint64_t rows = 0;  // rows decoded so far
        bool done = false;
        // The error the share ended with, after its first `rows` rows.
        std::exception_ptr failure;
    };

    void work();
    // The share's rows through `builder`, the thread's own, which starts and ends it empty.
    void decode_share(std::size_t index, ArrowBatchBuilder& builder);
    // Waits until a share may be taken (false when stopping) and takes it.
    bool take_share(std::size_t& index);
    void release_batches(Share& share);

    TableRowRange range_;
    std::vector<std::size_t> columns_;
    std::size_t batch_rows_;
    std::uint64_t rows_per_page_;
    std::size_t window_;

    std::mutex mutex_;
    std::condition_variable batch_ready_;  // the reader waits on it
    std::condition_variable room_;         // the threads wait on it
    std::vector<Share> shares_;
    std::size_t next_share_ = 0;     // the next share a thread takes
    std::size_t reading_ = 0;        // the share whose batches are handed out now
    std::uint64_t rows_before_ = 0;  // rows of the shares before it
    bool stopping_ = false;
    std::vector<std::jthread> workers_;
};

}  // namespace sdf::application
