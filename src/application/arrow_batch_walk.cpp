/*
 * Walks a table's rows and hands them out as Arrow batches, either directly through next_batch or
 * through the callbacks of an Arrow C stream. The constructor fixes the run of pages to cover. The
 * first batch then settles whether a ParallelBatchDecoder supplies the batches or the loop here
 * does, moving position_ from record to record and decoding each into builder_. An error met while
 * decoding is kept in failure_, and later calls raise it again. The C callbacks reach the walk
 * through private_data and turn exceptions into errno codes.
 */
#include "application/arrow_batch_walk.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <new>
#include <optional>
#include <span>
#include <utility>

#include "domain/errors.h"

namespace sdf::application {

namespace {

// The whole table, or the run of its pages that `share` names; for the last share the whole
// table also goes to `count_at_end`.
TableRowRange share_range(const TableRowRange& whole, const std::optional<TableShare>& share,
                          std::optional<TableRowRange>& count_at_end) {
    if (!share) {
        return whole;
    }
    whole.check_pages_placed();
    if (share->index + 1 == share->count) {
        count_at_end = whole;
    }
    // P x i / n, in parts whose products stay below n x n (n is bounded by kMaxTableShares).
    const std::uint64_t pages = whole.page_count();
    const std::uint64_t n = share->count;
    // With 10 pages and 4 shares the starts are 0, 2, 5 and 7, and start_of(4) is 10. Each run
    // ends where the next begins, so no page is skipped or read twice.
    const auto start_of = [&](std::uint64_t i) { return pages / n * i + pages % n * i / n; };
    return whole.share(start_of(share->index), start_of(share->index + 1));
}

}  // namespace

ArrowBatchWalk::ArrowBatchWalk(std::shared_ptr<const SqlceDatabase> database,
                               const std::string& table_name, std::vector<std::size_t> columns,
                               std::size_t batch_rows, unsigned threads,
                               std::optional<TableShare> share)
    : database_(std::move(database)),
      range_(share_range(database_->iterate_table(table_name), share, count_at_end_)),
      position_(range_.before_first()),
      batch_rows_(batch_rows),
      builder_(range_.table(), columns),
      // The threads of a parallel walk cut the whole table into their own shares.
      threads_(share ? 1U : threads) {}

void ArrowBatchWalk::export_schema(ArrowSchema* out) const {
    builder_.export_schema(out);
}

bool ArrowBatchWalk::next_batch(ArrowArray* out) {
    if (failure_) {
        std::rethrow_exception(failure_);
    }
    // Only a walk that has read nothing may go parallel, as the decoder starts from the beginning
    // of range_. row_index_ counts rows of the serial path alone and stays 0 in a parallel walk.
    if (threads_ > 1 && !parallel_ && row_index_ == 0 && !finished_ &&
        range_.page_count() > share_pages(range_, batch_rows_)) {
        if (range_.database_closed()) {
            throw domain::DatabaseClosedException();
        }
        parallel_ = std::make_unique<ParallelBatchDecoder>(range_, builder_.columns(), batch_rows_,
                                                           threads_);
    }
    if (parallel_) {
        try {
            // Batches decoded ahead are not handed out once the database is closed.
            if (range_.database_closed()) {
                throw domain::DatabaseClosedException();
            }
            return parallel_->next(out);
        } catch (...) {
            // Without failure_, the next call would find parallel_ null and row_index_ still 0,
            // and would start the table over.
            failure_ = std::current_exception();
            parallel_.reset();
            throw;
        }
    }
    const std::span<const std::size_t> values = builder_.columns();
    try {
        if (builder_.rows() == 0 && !finished_) {
            if (const std::optional<std::uint64_t> expected = range_.expected_rows()) {
                // The stored count only sizes the buffers; the loop below ends on the records
                // themselves. If more rows turn up than were expected, the unsigned subtraction
                // would wrap, hence the 0. With 2500 expected and 2000 read, room is made for 500.
                const std::uint64_t left = *expected > row_index_ ? *expected - row_index_ : 0;
                builder_.reserve(
                    static_cast<std::size_t>(std::min<std::uint64_t>(left, batch_rows_)));
            }
        }
        // Fullness is tested before the position moves, so no record is consumed without being
        // decoded. If the rows end exactly at a full batch, the next call discovers the end, with
        // an empty builder, and returns false.
        while (!finished_ && !builder_.full(batch_rows_)) {
            if (!position_.next_record()) {
                finished_ = true;
                break;
            }
            position_.decode_record_into(values, builder_);
            builder_.end_row();
            ++row_index_;
        }
    } catch (const domain::InvalidSdfException& error) {
        // row_index_ moves on only after a row is complete, so here it is the failed row's index:
        // 5 after five good rows.
        failure_ = range_.at_row(error, row_index_);
        std::rethrow_exception(failure_);
    } catch (...) {
        failure_ = std::current_exception();
        throw;
    }
    // Runs before the last batch is handed out, so a failed check withholds those rows. The
    // exchange empties count_at_end_, so calls after the end do not count again.
    if (finished_ && count_at_end_) {
        // About the table, not a row: raised without a row's place.
        const TableRowRange whole = *std::exchange(count_at_end_, std::nullopt);
        try {
            whole.check_heads_of_all_pages();
        } catch (...) {
            failure_ = std::current_exception();
            throw;
        }
    }
    if (builder_.rows() == 0) {
        return false;
    }
    builder_.finish(out);
    return true;
}

// Rethrows the exception to sort it by type; `error` must not be null.
int arrow_error_code(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const domain::SdfIOException&) {
        return EIO;
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    } catch (...) {
        return EINVAL;
    }
}

namespace {

// Owned by the C stream's private_data. It keeps a copy of the message because the exception is
// gone by the time the consumer asks for it.
struct StreamHolder {
    std::unique_ptr<ArrowBatchWalk> stream;
    std::string last_error;
};

StreamHolder& holder_of(ArrowArrayStream* stream) {
    return *static_cast<StreamHolder*>(stream->private_data);
}

int get_schema(ArrowArrayStream* stream, ArrowSchema* out) {
    StreamHolder& holder = holder_of(stream);
    try {
        holder.stream->export_schema(out);
        return 0;
    } catch (const std::exception& error) {
        holder.last_error = error.what();
        return arrow_error_code(std::current_exception());
    }
}

int get_next(ArrowArrayStream* stream, ArrowArray* out) {
    StreamHolder& holder = holder_of(stream);
    try {
        if (!holder.stream->next_batch(out)) {
            // next_batch leaves `out` untouched at the end, so the null release that marks the end
            // of the stream is set here.
            out->release = nullptr;
        }
        return 0;
    } catch (const std::exception& error) {
        holder.last_error = error.what();
        return arrow_error_code(std::current_exception());
    }
}

// The text stays valid until another error replaces it or the stream is released; a later success
// does not clear it.
const char* get_last_error(ArrowArrayStream* stream) {
    const StreamHolder& holder = holder_of(stream);
    return holder.last_error.empty() ? nullptr : holder.last_error.c_str();
}

void release(ArrowArrayStream* stream) {
    if (stream == nullptr || stream->release == nullptr) {
        return;
    }
    // Destroys the walk too, stopping any decoder threads. Clearing release afterwards makes a
    // second call do nothing.
    delete static_cast<StreamHolder*>(stream->private_data);
    stream->release = nullptr;
}

}  // namespace

void ArrowBatchWalk::export_to(std::unique_ptr<ArrowBatchWalk> stream, ArrowArrayStream* out) {
    auto holder = std::make_unique<StreamHolder>();
    holder->stream = std::move(stream);
    *out = ArrowArrayStream{
        .get_schema = &get_schema,
        .get_next = &get_next,
        .get_last_error = &get_last_error,
        .release = &release,
        .private_data = holder.release(),
    };
}

}  // namespace sdf::application
