#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "application/joining_thread.h"
#include "application/table_row_range.h"
#include "domain/errors.h"

namespace sdf::application {

// The rows a page of the table holds on average, by its stored row count (a fixed guess when
// the root page stores none).
std::uint64_t rows_per_page(const TableRowRange& range);
// The pages of one share of a parallel walk that makes chunks of `chunk_rows` rows: about one
// chunk's worth, and never fewer than a floor that makes a share outweigh the cost of taking it.
std::uint64_t share_pages(const TableRowRange& range, std::size_t chunk_rows);

namespace detail {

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

}  // namespace detail

// Walks a table's rows on several threads, each thread making chunks (Arrow batches, text) of
// its own share of the pages, and hands the chunks out in storage order, as one walk would.
//
// The table's page list is cut into shares of `share_pages` consecutive pages. The threads take
// shares in page order and each walks its own share (TableRowRange::share): a row belongs to the
// share that holds its head, however far its continuation reaches. A share's chunks wait until
// every share before it has been handed out. At most `threads` x 2 shares are taken and not yet
// handed out, and a share holds at most kMaxQueuedChunks chunks that wait (its thread, holding
// the next, waits for the reader beyond them: a share of rows with long values can make many
// chunks), so memory stays bounded however slow the reader is: threads x 2 x
// (kMaxQueuedChunks + 1) chunks at most.
//
// A Chunker is what one thread makes chunks with, made on that thread by `make_chunker` and kept
// across the shares it takes:
//   using Chunk = ...;                  what one hand-over holds
//   void begin(const TableRowRange& share, std::uint64_t expected_rows);
//                                       starts a share, of about `expected_rows` rows
//   bool next(Chunk& out);              the share's next rows; false when none are left. Throws
//                                       for a damaged row, holding none of its bytes after.
//   std::uint64_t rows() const;         the share's rows decoded so far; after a throw, the
//                                       damaged row's place in the share
//   static void release(Chunk& chunk);  frees a chunk never handed out
//
// The threads use no Python. Destroying the walk stops them (a share under way ends at its next
// chunk) and waits for them.
template <typename Chunker>
class ParallelShareWalk {
public:
    using Chunk = typename Chunker::Chunk;
    using MakeChunker = std::function<std::unique_ptr<Chunker>()>;

    // More chunks than an ordinary share makes (about one Arrow batch of rows, or three text
    // chunks of the thousand rows a dump asks for), so that the limit binds only on a share
    // whose rows are large.
    static constexpr std::size_t kMaxQueuedChunks = 4;

    // `range` is a whole walk; `threads` >= 2.
    ParallelShareWalk(const TableRowRange& range, std::uint64_t share_pages, unsigned threads,
                      MakeChunker make_chunker)
        : range_(range),
          make_chunker_(std::move(make_chunker)),
          rows_per_page_(rows_per_page(range)),
          window_(std::size_t{threads} * 2) {
        const std::uint64_t step = std::max<std::uint64_t>(1, share_pages);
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

    ~ParallelShareWalk() {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        room_.notify_all();
        workers_.clear();  // the threads join here
        for (Share& share : shares_) {
            for (Chunk& chunk : share.chunks) {
                Chunker::release(chunk);
            }
        }
    }

    ParallelShareWalk(const ParallelShareWalk&) = delete;
    ParallelShareWalk& operator=(const ParallelShareWalk&) = delete;

    // The next chunk into `out`; false after the last, once the rows of every share have been
    // checked against the table's stored row count. A damaged row raises, after the chunks
    // before it, as a whole walk would, naming the row's place in storage order ("row N of
    // table T").
    bool next(Chunk& out) {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (reading_ >= shares_.size()) {
                lock.unlock();
                try {
                    range_.check_row_count(rows_before_);
                } catch (const domain::InvalidSdfException& error) {
                    rethrow_at_row(error, rows_before_);
                }
                return false;
            }
            Share& share = shares_[reading_];
            detail::wait_until(batch_ready_, lock,
                               [&] { return !share.chunks.empty() || share.done; });
            if (!share.chunks.empty()) {
                const bool was_full = share.chunks.size() >= kMaxQueuedChunks;
                out = std::move(share.chunks.front());
                share.chunks.pop_front();
                if (was_full) {
                    room_.notify_all();  // the share's thread may go on
                }
                return true;
            }
            if (share.failure) {
                const std::uint64_t row = rows_before_ + share.rows;
                const std::exception_ptr failure = share.failure;
                lock.unlock();
                try {
                    std::rethrow_exception(failure);
                } catch (const domain::InvalidSdfException& error) {
                    rethrow_at_row(error, row);
                }
            }
            rows_before_ += share.rows;
            ++reading_;
            room_.notify_all();
        }
    }

private:
    struct Share {
        std::uint64_t first_page = 0;
        std::uint64_t end_page = 0;
        std::deque<Chunk> chunks;
        std::uint64_t rows = 0;  // rows decoded so far
        bool done = false;
        // The error the share ended with, after its first `rows` rows.
        std::exception_ptr failure;
    };

    [[noreturn]] void rethrow_at_row(const domain::InvalidSdfException& error,
                                     std::uint64_t row) const {
        std::rethrow_exception(range_.at_row(error, row));
    }

    void work() {
        std::size_t index = 0;
        // One chunker for all the thread's shares: it keeps what the chunks before held, and
        // makes room for as much in the next.
        std::unique_ptr<Chunker> chunker;
        while (take_share(index)) {
            try {
                if (!chunker) {
                    chunker = make_chunker_();
                }
            } catch (...) {
                // A share that could not even start (no memory for its chunker): it ends with
                // the error, before its first row.
                end_share(shares_[index], 0, std::current_exception());
                continue;
            }
            walk_share(shares_[index], *chunker);
        }
    }

    // Waits until a share may be taken (false when stopping) and takes it.
    bool take_share(std::size_t& index) {
        std::unique_lock lock(mutex_);
        detail::wait_until(room_, lock, [&] {
            return stopping_ || next_share_ >= shares_.size() || next_share_ < reading_ + window_;
        });
        if (stopping_ || next_share_ >= shares_.size()) {
            return false;
        }
        index = next_share_++;
        return true;
    }

    // The share's rows through the thread's own `chunker`. The vector of shares never grows
    // once the threads run, so `share` stays where it is.
    void walk_share(Share& share, Chunker& chunker) {
        try {
            chunker.begin(range_.share(share.first_page, share.end_page),
                          (share.end_page - share.first_page) * rows_per_page_);
            for (;;) {
                {
                    const std::lock_guard lock(mutex_);
                    if (stopping_) {
                        break;
                    }
                }
                Chunk chunk{};
                if (!chunker.next(chunk)) {
                    break;
                }
                {
                    // The chunk is made before the wait, so that a share ends (and its thread
                    // moves on) as soon as its last chunk is made.
                    std::unique_lock lock(mutex_);
                    detail::wait_until(room_, lock, [&] {
                        return stopping_ || share.chunks.size() < kMaxQueuedChunks;
                    });
                    if (stopping_) {
                        Chunker::release(chunk);
                        break;
                    }
                    share.chunks.push_back(std::move(chunk));
                    share.rows = chunker.rows();
                }
                batch_ready_.notify_all();
            }
        } catch (...) {
            end_share(share, chunker.rows(), std::current_exception());
            return;
        }
        end_share(share, chunker.rows(), nullptr);
    }

    void end_share(Share& share, std::uint64_t rows, std::exception_ptr failure) {
        {
            const std::lock_guard lock(mutex_);
            share.rows = rows;
            share.done = true;
            share.failure = std::move(failure);
        }
        batch_ready_.notify_all();
    }

    TableRowRange range_;
    MakeChunker make_chunker_;
    std::uint64_t rows_per_page_;
    std::size_t window_;

    std::mutex mutex_;
    std::condition_variable batch_ready_;  // the reader waits on it
    std::condition_variable room_;         // the threads wait on it, for a share or a chunk's room
    std::vector<Share> shares_;
    std::size_t next_share_ = 0;     // the next share a thread takes
    std::size_t reading_ = 0;        // the share whose chunks are handed out now
    std::uint64_t rows_before_ = 0;  // rows of the shares before it
    bool stopping_ = false;
    std::vector<JoiningThread> workers_;
};

}  // namespace sdf::application
