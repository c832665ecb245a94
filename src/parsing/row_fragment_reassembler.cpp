#include "parsing/row_fragment_reassembler.h"

#include <algorithm>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

#include "domain/errors.h"
#include "parsing/continuation_chain.h"
#include "parsing/page_verification.h"

namespace sdf::parsing {

namespace {

constexpr ContinuationErrors kChainErrors = {
    .too_many_hops = "row continuation chain exceeded maximum hop count",
    .unresolved = "row continuation chain could not be fully resolved",
};

// Page `page_number`, at `index` of the walked list: the handle the walk's window holds for it
// (taken out, so that its bytes go once the walk has moved on), else from read_page. A window's
// pages are not handed out once the storage is closed: read_page then reports it.
domain::PageHandle take_page(domain::IPageStorage& storage, std::uint64_t page_number,
                             std::uint64_t index, RowWalkState& walk) {
    if (index >= walk.window_begin && index < walk.read_ahead_end) {
        domain::PageHandle& held = walk.window[index - walk.window_begin];
        if (held.data() != nullptr && !storage.is_closed()) {
            return std::move(held);
        }
    }
    return storage.read_page(page_number);
}

// Page `page_number` for a row's continuation: a copy of the window's handle when the walk read
// it ahead (the walk reaches it later as a page of its own), else from read_page.
domain::PageHandle window_page(domain::IPageStorage& storage, std::uint64_t page_number,
                               const RowWalkState& walk) {
    const std::uint64_t held = walk.read_ahead_end - walk.window_begin;
    for (std::uint64_t k = 0; k < held; ++k) {
        if (walk.window_pages[k] == page_number && walk.window[k].data() != nullptr &&
            !storage.is_closed()) {
            return walk.window[k];
        }
    }
    return storage.read_page(page_number);
}

}  // namespace

RowFragmentReassembler::RowFragmentReassembler(std::shared_ptr<ILogicalPageResolver> resolver)
    : resolver_(std::move(resolver)) {}

std::optional<RowCursor> RowFragmentReassembler::find_head(domain::IPageStorage& storage,
                                                           const std::vector<std::uint64_t>& pages,
                                                           RowCursor from) {
    // A state for this call only. The Head found points at the page inside it, so only the cursor
    // may leave this method.
    RowWalkState lookup;
    const std::optional<Head> head = locate_head(storage, pages, from, lookup, false);
    if (!head) {
        return std::nullopt;
    }
    return head->cursor;
}

AssembledRow RowFragmentReassembler::assemble(domain::IPageStorage& storage,
                                              const std::vector<std::uint64_t>& pages,
                                              RowCursor head) {
    AssembledRow row{head.page_index, head.slot, {}};
    assemble_into(storage, pages, head, row.bytes);
    return row;
}

// Leaves the row in `bytes` in either case, unlike next_row, which may return a view of the page.
// A cursor that is past the list, or at a slot that does not start a record, raises
// std::out_of_range.
void RowFragmentReassembler::assemble_into(domain::IPageStorage& storage,
                                           const std::vector<std::uint64_t>& pages, RowCursor head,
                                           domain::ByteVector& bytes) {
    if (head.page_index >= pages.size()) {
        throw std::out_of_range("row cursor is past the table's page list");
    }
    const std::uint64_t page_number = pages[head.page_index];
    const PageView page(storage.read_page(page_number));
    const std::optional<PageSlot> slot = page.slot(head.slot);
    if (!slot || !slot->starts_record) {
        throw std::out_of_range("row cursor does not point at a row head");
    }
    const domain::ByteSpan joined = join(storage, Head{head, page_number, &page, *slot}, bytes);
    // For a row in one fragment join returns a view of `page`, which ends with this method, so the
    // bytes are copied out. For a joined row the view is of `bytes` itself, and there is nothing
    // to copy.
    if (joined.data() != bytes.data()) {
        bytes.assign(joined.begin(), joined.end());
    }
}

domain::ByteSpan RowFragmentReassembler::next_row(domain::IPageStorage& storage,
                                                  const std::vector<std::uint64_t>& pages,
                                                  RowCursor from, std::optional<RowCursor>& head,
                                                  domain::ByteVector& bytes, RowWalkState& walk) {
    head.reset();
    // Made in place (a Head is copied once per row otherwise). A page that fails its
    // verification leaves `head` past its last slot, so that the walk goes on after it.
    const std::optional<Head> found = [&] {
        try {
            return locate_head(storage, pages, from, walk, true);
        } catch (const domain::PageFaultException&) {
            head = RowCursor{walk.page_index, data_page::kMaxSlots};
            throw;
        }
    }();
    if (!found) {
        return {};
    }
    head = found->cursor;
    return join(storage, *found, bytes, &walk);
}

std::uint64_t RowFragmentReassembler::count_heads(domain::IPageStorage& storage,
                                                  const std::vector<std::uint64_t>& pages,
                                                  RowWalkState& walk) {
    std::uint64_t heads = 0;
    RowCursor from{0, 0};
    while (const std::optional<Head> head = locate_head(storage, pages, from, walk, true)) {
        ++heads;
        from = {head->cursor.page_index, head->cursor.slot + 1};
    }
    return heads;
}

std::optional<RowFragmentReassembler::Head> RowFragmentReassembler::locate_head(
    domain::IPageStorage& storage, const std::vector<std::uint64_t>& pages, RowCursor from,
    RowWalkState& walk, bool walking) const {
    std::uint64_t min_slot = from.slot;
    for (std::uint64_t i = from.page_index; i < pages.size(); ++i, min_slot = 0) {
        if (min_slot >= data_page::kMaxSlots) {
            continue;  // past the last slot a page can have: past a page that was lost
        }
        if (!walk.page || walk.page_index != i) {
            if (walking && (i >= walk.read_ahead_end || i < walk.window_begin)) {
                const std::size_t ahead =
                    std::min<std::uint64_t>(domain::kReadAheadPages, pages.size() - i);
                walk.window.fill(domain::PageHandle());
                std::copy_n(pages.begin() + static_cast<std::ptrdiff_t>(i), ahead,
                            walk.window_pages.begin());
                walk.window_begin = i;
                walk.read_ahead_end = i + ahead;
                storage.read_for_walk(std::span(pages).subspan(i, ahead),
                                      std::span(walk.window).first(ahead));
            }
            walk.page.reset();
            walk.page_index = i;
            PageView view = walk.continuation && walk.continuation_page == pages[i]
                                ? std::move(*walk.continuation)
                                : PageView(take_page(storage, pages[i], i, walk));
            walk.continuation.reset();
            if (const TableDefinition* table = walk.table) {
                const std::uint64_t listed = walk.first_page + i;
                const std::optional<std::uint32_t> id = listed < table->page_ids.size()
                                                            ? std::optional(table->page_ids[listed])
                                                            : std::nullopt;
                verify_page(view, pages[i], expect_page(page_kind::kData, id, table->page_id),
                            "table " + table->name);
            }
            walk.page.emplace(std::move(view));
        }
        const PageView& page = *walk.page;
        const std::size_t count = page.slot_count();
        for (std::uint64_t s = min_slot; s < count; ++s) {
            if (const std::optional<PageSlot> slot = page.slot(s); slot && slot->starts_record) {
                return Head{{i, s}, pages[i], &page, *slot};
            }
        }
    }
    return std::nullopt;
}

std::optional<ContinuationPage> RowFragmentReassembler::follow_link(domain::IPageStorage& storage,
                                                                    const Head& head,
                                                                    std::uint32_t logical_id,
                                                                    RowWalkState* walk) const {
    // Named only in an error: a walk follows a link for every row that spans pages.
    auto row = [&] {
        return "row at page " + std::to_string(head.page_number) + ", slot " +
               std::to_string(head.slot.slot_index);
    };
    std::optional<std::uint64_t> physical;
    try {
        physical = resolver_->resolve(storage, logical_id);
    } catch (const domain::InvalidSdfException& error) {
        throw domain::InvalidSdfException(row() + ": its continuation is lost: " + error.detail());
    }
    if (!physical) {
        throw domain::InvalidSdfException(row() + ": its continuation links to logical page " +
                                          std::to_string(logical_id) +
                                          ", which the page map does not place in the file");
    }
    PageView page(walk != nullptr ? window_page(storage, *physical, *walk)
                                  : storage.read_page(*physical));
    // A page whose checksum fails is damaged, and so is a blank one (kind 0, all zeros passes
    // the checksum): the rest of the row is lost, never cut short in silence.
    if (!page.checksum_ok() || page.kind() == 0) {
        throw domain::PageFaultException(
            row() + ": its continuation " + describe_page(*physical, logical_id, "") +
                " is damaged: " + page_fault(page, expect_page(page_kind::kData)).value_or(""),
            *physical);
    }
    // Every continuation page is checked against the head page, not against the page of the
    // fragment before it.
    if (!page.is_data_page() || page.owner_tag() != head.page->owner_tag()) {
        return std::nullopt;
    }
    if (walk != nullptr) {
        walk->continuation.emplace(page);
        walk->continuation_page = *physical;
    }
    return ContinuationPage{*physical, std::move(page)};
}

domain::ByteSpan RowFragmentReassembler::join(domain::IPageStorage& storage, const Head& head,
                                              domain::ByteVector& bytes, RowWalkState* walk) const {
    if (!head.slot.has_continuation) {
        return head.slot.payload();
    }
    bytes.clear();
    append_payload(bytes, head.slot);
    walk_continuations(
        head.slot,
        [&](std::uint32_t logical_id) { return follow_link(storage, head, logical_id, walk); },
        [&](std::uint64_t, const PageSlot& fragment) { append_payload(bytes, fragment); },
        kChainErrors);
    return bytes;
}

}  // namespace sdf::parsing
