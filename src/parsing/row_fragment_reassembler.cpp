#include "parsing/row_fragment_reassembler.h"

#include <algorithm>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

#include "domain/errors.h"
#include "parsing/continuation_chain.h"

namespace sdf::parsing {

namespace {

void append_payload(domain::ByteVector& bytes, const PageSlot& slot) {
    bytes.insert(bytes.end(), slot.payload_data, slot.payload_data + slot.payload_size);
}

constexpr ContinuationErrors kChainErrors = {
    .too_many_hops = "row continuation chain exceeded maximum hop count",
    .unresolved = "row continuation chain could not be fully resolved",
};

}  // namespace

RowFragmentReassembler::RowFragmentReassembler(std::shared_ptr<ILogicalPageResolver> resolver)
    : resolver_(std::move(resolver)) {}

std::optional<RowCursor> RowFragmentReassembler::find_head(domain::IPageStorage& storage,
                                                           const std::vector<std::uint64_t>& pages,
                                                           RowCursor from) {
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

void RowFragmentReassembler::assemble_into(domain::IPageStorage& storage,
                                           const std::vector<std::uint64_t>& pages, RowCursor head,
                                           domain::ByteVector& bytes) {
    if (head.page_index >= pages.size()) {
        throw std::out_of_range("row cursor is past the table's page list");
    }
    const std::shared_ptr<const ParsedDataPage> page = head_page(storage, pages[head.page_index]);
    const PageSlot* slot =
        head.slot < data_page::kMaxSlots ? find_slot(page->slots, head.slot) : nullptr;
    if (slot == nullptr || !slot->starts_record) {
        throw std::out_of_range("row cursor does not point at a row head");
    }
    join(storage, Head{head, page.get(), *slot}, bytes);
}

void RowFragmentReassembler::next_row(domain::IPageStorage& storage,
                                      const std::vector<std::uint64_t>& pages, RowCursor from,
                                      std::optional<RowCursor>& head, domain::ByteVector& bytes,
                                      RowWalkState& walk) {
    const std::optional<Head> found = locate_head(storage, pages, from, walk, true);
    head.reset();
    if (found) {
        head = found->cursor;
        join(storage, *found, bytes);
    }
}

std::optional<RowFragmentReassembler::Head> RowFragmentReassembler::locate_head(
    domain::IPageStorage& storage, const std::vector<std::uint64_t>& pages, RowCursor from,
    RowWalkState& walk, bool walking) {
    std::uint64_t min_slot = from.slot;
    for (std::uint64_t i = from.page_index; i < pages.size(); ++i, min_slot = 0) {
        // A walk that stays on its page goes on after the head it found last; anything else
        // looks the slot up.
        const bool same_page = walk.page != nullptr && walk.page_index == i;
        if (!same_page) {
            if (walking && i >= walk.read_ahead_end) {
                const std::size_t ahead =
                    std::min<std::uint64_t>(domain::kReadAheadPages, pages.size() - i);
                storage.read_ahead(std::span(pages).subspan(i, ahead));
                walk.read_ahead_end = i + ahead;
            }
            walk.page = walking ? parse_page(storage, pages[i]) : head_page(storage, pages[i]);
            walk.page_index = i;
        }
        const std::vector<PageSlot>& slots = walk.page->slots;  // ascending slot indexes
        auto slot = slots.begin();
        if (same_page && walk.slot_position < slots.size() &&
            slots[walk.slot_position].slot_index < min_slot) {
            slot += static_cast<std::ptrdiff_t>(walk.slot_position) + 1;
            while (slot != slots.end() && slot->slot_index < min_slot) {
                ++slot;
            }
        } else {
            slot = std::lower_bound(slots.begin(), slots.end(), min_slot,
                                    [](const PageSlot& entry, std::uint64_t index) {
                                        return entry.slot_index < index;
                                    });
        }
        for (; slot != slots.end(); ++slot) {
            if (slot->starts_record) {
                walk.slot_position = static_cast<std::size_t>(slot - slots.begin());
                return Head{{i, slot->slot_index}, walk.page.get(), *slot};
            }
        }
        walk.slot_position = slots.size();
    }
    return std::nullopt;
}

std::shared_ptr<const ParsedDataPage> RowFragmentReassembler::parse_page(
    domain::IPageStorage& storage, std::uint64_t page_number) {
    PageView page(storage.read_page(page_number));
    std::vector<PageSlot> slots = page.parse_slots();
    return std::make_shared<const ParsedDataPage>(
        ParsedDataPage{page_number, std::move(page), std::move(slots)});
}

std::shared_ptr<const ParsedDataPage> RowFragmentReassembler::head_page(
    domain::IPageStorage& storage, std::uint64_t page_number) {
    {
        const std::lock_guard lock(last_head_page_mutex_);
        if (last_head_page_ && last_head_page_storage_ == &storage &&
            last_head_page_->page_number == page_number) {
            return last_head_page_;
        }
    }
    std::shared_ptr<const ParsedDataPage> parsed = parse_page(storage, page_number);
    const std::lock_guard lock(last_head_page_mutex_);
    last_head_page_storage_ = &storage;
    last_head_page_ = parsed;
    return parsed;
}

std::optional<ContinuationPage> RowFragmentReassembler::follow_link(
    domain::IPageStorage& storage, const Head& head, std::uint32_t logical_id) const {
    const std::string row = "row at page " + std::to_string(head.page->page_number) + ", slot " +
                            std::to_string(head.slot.slot_index);
    std::optional<std::uint64_t> physical;
    try {
        physical = resolver_->resolve(storage, logical_id);
    } catch (const domain::InvalidSdfException& error) {
        throw domain::InvalidSdfException(row + ": its continuation is lost: " + error.detail());
    }
    if (!physical) {
        throw domain::InvalidSdfException(row + ": its continuation links to logical page " +
                                          std::to_string(logical_id) +
                                          ", which the page map does not place in the file");
    }
    PageView page(storage.read_page(*physical));
    // Every continuation page is checked against the head page, not against the page of the
    // fragment before it.
    if (!page.is_data_page() || page.owner_tag() != head.page->page.owner_tag()) {
        return std::nullopt;
    }
    return ContinuationPage{*physical, std::move(page)};
}

void RowFragmentReassembler::join(domain::IPageStorage& storage, const Head& head,
                                  domain::ByteVector& bytes) const {
    bytes.clear();
    append_payload(bytes, head.slot);
    walk_continuations(
        head.slot, [&](std::uint32_t logical_id) { return follow_link(storage, head, logical_id); },
        [&](std::uint64_t, const PageSlot& fragment) { append_payload(bytes, fragment); },
        kChainErrors);
}

}  // namespace sdf::parsing
