#include "application/parallel_batch_decoder.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "application/arrow_batch_builder.h"
#include "domain/errors.h"

namespace sdf::application {

namespace {

// A share is never smaller than this many pages (256 KB), so that a thread's share outweighs
// the cost of taking it.
constexpr std::uint64_t kMinSharePages = 64;
// Rows a page is taken to hold when the root page stores no row count.
constexpr std::uint64_t kAssumedRowsPerPage = 32;

// Waits on `condition` until `ready()` holds. The timed wait is used, not wait(): the plain
// wait() of GCC 12's libstdc++ carries a new symbol version (GLIBCXX_3.4.30) that the
// libstdc++ of older systems lacks, which would raise the wheel's manylinux floor; the timed
// wait is inline and calls the C library. A notify still wakes it at once; the period only
// bounds a wait on a wake-up that never comes.
template <typename Ready>
void wait_until(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                Ready ready) {
    while (!ready()) {
        condition.wait_for(lock, std::chrono::seconds(1));
    }
}

}  // namespace

std::uint64_t ParallelBatchDecoder::rows_per_page(const TableRowRange& range) {
    const std::uint64_t pages = std::max<std::uint64_t>(1, range.page_count());
    if (const std::optional<std::uint64_t> expected = range.expected_rows()) {
        return std::max<std::uint64_t>(1, (*expected + pages - 1) / pages);
    }
    return kAssumedRowsPerPage;
}

std::uint64_t ParallelBatchDecoder::share_pages(const TableRowRange& range,
                                                std::size_t batch_rows) {
    // A sixteenth short of a batch: pages hold unequal numbers of rows, and a share that held a
    // few rows more than a batch would hand out a full batch and then one of those few rows.
    const std::uint64_t rows = batch_rows - batch_rows / 16;
    return std::max<std::uint64_t>(kMinSharePages, rows / rows_per_page(range));
}

ParallelBatchDecoder::ParallelBatchDecoder(const TableRowRange& range,
                                           std::vector<std::size_t> columns, std::size_t batch_rows,
                                           unsigned threads)
    : range_(range),
      columns_(std::move(columns)),
      batch_rows_(batch_rows),
      rows_per_page_(rows_per_page(range)),
      window_(std::size_t{threads} * 2) {
    const std::uint64_t step = share_pages(range, batch_rows);
    const std::uint64_t pages = range.page_count();
    for (std::uint64_t first = 0; first < pages; first += step) {
        Share& share = shares_.emplace_back();
        share.first_page = first;
        share.end_page = std::min(pages, first + step);
    }
    const unsigned count = static_cast<unsigned>(
        std::min<std::size_t>(threads, std::max<std::size_t>(1, shares_.size())));
    workers_.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
        try {
            workers_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            if (workers_.empty()) {
                throw;
            }
            break;  // fewer threads than asked for: the ones started take every share
        }
    }
}

ParallelBatchDecoder::~ParallelBatchDecoder() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    room_.notify_all();
    workers_.clear();  // the jthreads join here
    for (Share& share : shares_) {
        release_batches(share);
    }
}

void ParallelBatchDecoder::release_batches(Share& share) {
    for (ArrowArray& batch : share.batches) {
        if (batch.release != nullptr) {
            batch.release(&batch);
        }
    }
    share.batches.clear();
}

bool ParallelBatchDecoder::take_share(std::size_t& index) {
    std::unique_lock lock(mutex_);
    wait_until(room_, lock, [&] {
        return stopping_ || next_share_ >= shares_.size() || next_share_ < reading_ + window_;
    });
    if (stopping_ || next_share_ >= shares_.size()) {
        return false;
    }
    index = next_share_++;
    return true;
}

void ParallelBatchDecoder::work() {
    std::size_t index = 0;
    // One builder for all the thread's shares: it keeps what the batches before held, and makes
    // room for as much in the next.
    std::unique_ptr<ArrowBatchBuilder> builder;
    while (take_share(index)) {
        try {
            if (!builder) {
                builder = std::make_unique<ArrowBatchBuilder>(range_.table(), columns_);
            }
            decode_share(index, *builder);
        } catch (...) {
            // A share that could not even start (no memory for its builder): it ends with the
            // error, before its first row.
            {
                const std::lock_guard lock(mutex_);
                Share& share = shares_[index];
                share.done = true;
                share.failure = std::current_exception();
            }
            batch_ready_.notify_all();
        }
    }
}

void ParallelBatchDecoder::decode_share(std::size_t index, ArrowBatchBuilder& builder) {
    Share& share = shares_[index];  // the vector never grows once the threads run
    const TableRowRange part = range_.share(share.first_page, share.end_page);
    TableRowRange::iterator position = part.before_first();
    std::uint64_t rows = 0;
    auto hand_over = [&](bool done, std::exception_ptr failure) {
        ArrowArray batch{};
        // After a failure the batch under way holds a part of the damaged row: it is dropped,
        // and the rows before it are handed out first.
        const bool has_batch = !failure && builder.rows() > 0;
        if (has_batch) {
            builder.finish(&batch);
        } else {
            builder.discard_rows();
        }
        {
            const std::lock_guard lock(mutex_);
            if (has_batch) {
                share.batches.push_back(batch);
            }
            share.rows = rows;
            share.done = done;
            share.failure = std::move(failure);
        }
        batch_ready_.notify_all();
    };
    try {
        builder.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(
            batch_rows_, (share.end_page - share.first_page) * rows_per_page_)));
        for (;;) {
            {
                const std::lock_guard lock(mutex_);
                if (stopping_) {
                    break;
                }
            }
            bool more = true;
            while (!builder.full(batch_rows_)) {
                if (!position.next_record()) {
                    more = false;
                    break;
                }
                position.decode_record_into(builder.columns(), builder);
                builder.end_row();
                ++rows;
            }
            if (!more) {
                break;
            }
            hand_over(false, nullptr);
        }
        hand_over(true, nullptr);
    } catch (...) {
        hand_over(true, std::current_exception());
    }
}

bool ParallelBatchDecoder::next(ArrowArray* out) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (reading_ >= shares_.size()) {
            lock.unlock();
            try {
                range_.check_row_count(rows_before_);
            } catch (const domain::InvalidSdfException& error) {
                std::rethrow_exception(error.with_context(" (row " + std::to_string(rows_before_) +
                                                          " of table " + range_.table().name +
                                                          ")"));
            }
            return false;
        }
        Share& share = shares_[reading_];
        wait_until(batch_ready_, lock, [&] { return !share.batches.empty() || share.done; });
        if (!share.batches.empty()) {
            *out = share.batches.front();
            share.batches.pop_front();
            return true;
        }
        if (share.failure) {
            const std::uint64_t row = rows_before_ + share.rows;
            const std::exception_ptr failure = share.failure;
            lock.unlock();
            try {
                std::rethrow_exception(failure);
            } catch (const domain::InvalidSdfException& error) {
                std::rethrow_exception(error.with_context(
                    " (row " + std::to_string(row) + " of table " + range_.table().name + ")"));
            }
        }
        rows_before_ += share.rows;
        ++reading_;
        room_.notify_all();
    }
}

}  // namespace sdf::application
