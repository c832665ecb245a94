#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "application/arrow_batch_builder.h"
#include "application/arrow_c_abi.h"
#include "application/parallel_batch_decoder.h"
#include "application/sqlce_database.h"
#include "application/table_row_range.h"

namespace sdf::application {

// The errno code an Arrow C stream callback returns for an error: EIO when reading the file
// failed, ENOMEM when memory ran out, EINVAL for the rest (a damaged file, a closed database).
// Consumers turn them into their own kinds of error (pyarrow: OSError, MemoryError,
// ArrowInvalid).
int arrow_error_code(std::exception_ptr error);

// One of `count` near-equal runs of consecutive pages of a table's page list: of P pages, run
// `index` holds pages [P x index / count, P x (index + 1) / count). Independent readers
// (processes, machines) may each take one run and together read every row once, as a row
// belongs to the run that holds its head.
inline constexpr std::uint64_t kMaxTableShares = std::uint64_t{1} << 24;

struct TableShare {
    std::uint64_t index = 0;
    std::uint64_t count = 1;  // in [1, kMaxTableShares], index < count
};

// One walk over a table's rows, handed out as Arrow batches of at most `batch_rows` rows (fewer
// when a string column of the batch would pass 1 GiB). Keeps its database alive. Uses no Python
// and may be driven from any one thread at a time. (The Python `ArrowTableStream` that
// `read_arrow` returns is a request, not a walk: each consumer that asks it for a stream gets a
// walk of its own.)
//
// With `threads` above 1 and a table of more than one share of pages, the batches are decoded
// by that many threads of its own (ParallelBatchDecoder), started by the first next_batch, and
// still come in storage order; a batch then also ends where a thread's share of the pages does.
// With 1 the calling thread decodes each batch as it is asked for.
//
// With a `share`, the walk covers only that run of the table's pages, on the calling thread.
// The stored row count counts the whole table, and no one adds up what the shares read, so the
// shares are made sound on their own: each refuses, at its start, a table whose page list names
// logical ids the page map does not place, and the last one, at its end, counts the row heads of
// every page of the list against the stored count (TableRowRange::check_heads_of_all_pages),
// raising as a whole walk does when they fall short.
class ArrowBatchWalk {
public:
    // `columns` are positions in the table's columns, in the order wanted; `batch_rows` >= 1.
    ArrowBatchWalk(std::shared_ptr<const SqlceDatabase> database, const std::string& table_name,
                   std::vector<std::size_t> columns, std::size_t batch_rows, unsigned threads = 1,
                   std::optional<TableShare> share = std::nullopt);

    void export_schema(ArrowSchema* out) const;

    // The next batch into `out`; false, with `out` untouched, after the last one. A damaged row
    // raises InvalidSdfException, of the type the reader raised, naming the row's place ("row N
    // of table T", N from 0 in storage order); the stream then stays failed and raises the same
    // error again. Rows are read as the batch fills, none ahead of it.
    bool next_batch(ArrowArray* out);

    // Hands the stream over to an Arrow C stream: `out` owns it, and its release destroys it.
    // Errors reach the consumer as the errno code of their kind (arrow_error_code) with the
    // message from get_last_error.
    static void export_to(std::unique_ptr<ArrowBatchWalk> stream, ArrowArrayStream* out);

private:
    std::shared_ptr<const SqlceDatabase> database_;
    // The whole table, for the last share of a cut one: its pages' heads are counted at the end.
    // Declared before range_, whose making sets it.
    std::optional<TableRowRange> count_at_end_;
    TableRowRange range_;
    TableRowRange::iterator position_;
    bool finished_ = false;
    std::uint64_t row_index_ = 0;
    std::size_t batch_rows_;
    ArrowBatchBuilder builder_;
    std::exception_ptr failure_;
    unsigned threads_;
    // Declared last, so destroyed (its threads stopped) before what they read.
    std::unique_ptr<ParallelBatchDecoder> parallel_;
};

}  // namespace sdf::application
