#include "application/parallel_share_walk.h"

namespace sdf::application {

namespace {

// A share is never smaller than this many pages (256 KB), so that a thread's share outweighs
// the cost of taking it.
constexpr std::uint64_t kMinSharePages = 64;
// Rows a page is taken to hold when the root page stores no row count.
constexpr std::uint64_t kAssumedRowsPerPage = 32;

}  // namespace

std::uint64_t rows_per_page(const TableRowRange& range) {
    const std::uint64_t pages = std::max<std::uint64_t>(1, range.page_count());
    if (const std::optional<std::uint64_t> expected = range.expected_rows()) {
        return std::max<std::uint64_t>(1, (*expected + pages - 1) / pages);
    }
    return kAssumedRowsPerPage;
}

std::uint64_t share_pages(const TableRowRange& range, std::size_t chunk_rows) {
    // A sixteenth short of a chunk: pages hold unequal numbers of rows, and a share that held a
    // few rows more than a chunk would hand out a full chunk and then one of those few rows.
    const std::uint64_t rows = chunk_rows - chunk_rows / 16;
    return std::max<std::uint64_t>(kMinSharePages, rows / rows_per_page(range));
}

}  // namespace sdf::application
