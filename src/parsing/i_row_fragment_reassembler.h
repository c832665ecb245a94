#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "domain/bytes.h"
#include "domain/page_storage.h"
#include "parsing/page_format.h"
#include "parsing/table_definition.h"

namespace sdf::parsing {

// Position of a row head: an index into a table's page list and a slot on that page.
struct RowCursor {
    std::uint64_t page_index = 0;
    std::uint64_t slot = 0;
};

// One row found: its head position and its fragments' payloads joined.
struct AssembledRow {
    std::uint64_t page_index = 0;
    std::uint64_t slot = 0;
    domain::ByteVector bytes;

    RowCursor cursor() const { return {page_index, slot}; }
};

// What one walk keeps from one row to the next, so that the rows of a page are found without
// reading it again and the pages ahead are asked for a few at a time. Belongs to one walk,
// which only holds it (next_row fills it); a copied walk copies it.
struct RowWalkState {
    // The page of the last row head found (the view keeps its bytes readable), and its place in
    // the page list.
    std::optional<PageView> page;
    std::uint64_t page_index = 0;
    // Page-list positions below this one were already named to the storage's read_for_walk.
    std::uint64_t read_ahead_end = 0;
    // What read_for_walk gave for the positions from `window_begin` up to `read_ahead_end`: the
    // page's number and a handle the storage read for the walk, or an empty one (a page to ask
    // read_page for). The walk takes a page from here when it reaches it, and a continuation
    // that lands on one of them.
    std::uint64_t window_begin = 0;
    std::array<std::uint64_t, domain::kReadAheadPages> window_pages{};
    std::array<domain::PageHandle, domain::kReadAheadPages> window;
    // The table whose pages the walk reads, when known: each page is then verified as it is
    // reached (a data page of this table, under the logical id it was listed with), and one
    // that fails raises PageFaultException with `head` set to that page and slot
    // data_page::kMaxSlots, so that the walk goes on with the next page.
    const TableDefinition* table = nullptr;
    // Where the walked page list starts in the table's own list: a share of the table walks a
    // slice of it, and its page i was listed as the table's page first_page + i.
    std::uint64_t first_page = 0;
    // The last page a row of the walk continued onto, and its number. A row that fills a page's
    // last bytes continues on the next page of the list, which the walk reaches next: it takes
    // the page from here instead of asking the storage (and its cache's lock) for it again.
    std::optional<PageView> continuation;
    std::uint64_t continuation_page = 0;
};

// Enumerates a table's row heads in storage order and joins each with its continuations.
class IRowFragmentReassembler {
public:
    virtual ~IRowFragmentReassembler() = default;
    // The position of the first row head at or after `from`, without joining it. Lets a walk
    // step past a row whose fragments cannot be joined.
    virtual std::optional<RowCursor> find_head(domain::IPageStorage& storage,
                                               const std::vector<std::uint64_t>& pages,
                                               RowCursor from) = 0;
    // The row whose head is at `head` (as found by find_head), joined.
    virtual AssembledRow assemble(domain::IPageStorage& storage,
                                  const std::vector<std::uint64_t>& pages, RowCursor head) = 0;
    // The same row's joined bytes into `bytes`, replacing what it held, so that a walk can keep
    // one buffer for all its rows.
    virtual void assemble_into(domain::IPageStorage& storage,
                               const std::vector<std::uint64_t>& pages, RowCursor head,
                               domain::ByteVector& bytes) {
        bytes = assemble(storage, pages, head).bytes;
    }
    // find_head and assemble_into in one step: sets `head` to the first row head at or after
    // `from` (left empty when none is left) before joining that row, so that when the joining
    // throws `head` names the row it failed on. Returns the joined bytes (empty when no row is
    // left): in `bytes`, or, for a row of one fragment, in its head page, which `walk` keeps
    // readable until the next call with it. `walk` is the walk's own state, empty at its start.
    virtual domain::ByteSpan next_row(domain::IPageStorage& storage,
                                      const std::vector<std::uint64_t>& pages, RowCursor from,
                                      std::optional<RowCursor>& head, domain::ByteVector& bytes,
                                      RowWalkState& /*walk*/) {
        head = find_head(storage, pages, from);
        if (!head) {
            return {};
        }
        assemble_into(storage, pages, *head, bytes);
        return bytes;
    }
    // The row heads of `pages`, found as a walk finds them (each page verified as `walk` asks)
    // without joining any row: slot directories only.
    virtual std::uint64_t count_heads(domain::IPageStorage& storage,
                                      const std::vector<std::uint64_t>& pages,
                                      RowWalkState& /*walk*/) {
        std::uint64_t heads = 0;
        for (std::optional<RowCursor> head = find_head(storage, pages, {0, 0}); head;
             head = find_head(storage, pages, {head->page_index, head->slot + 1})) {
            ++heads;
        }
        return heads;
    }
};

}  // namespace sdf::parsing
