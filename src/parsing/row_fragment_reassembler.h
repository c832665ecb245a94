#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "domain/bytes.h"
#include "domain/page_storage.h"
#include "parsing/continuation_chain.h"
#include "parsing/i_logical_page_resolver.h"
#include "parsing/i_row_fragment_reassembler.h"
#include "parsing/page_format.h"

namespace sdf::parsing {

// Walks a table's data pages in storage order (page-list order, then ascending slot index) and
// joins each row head with its continuation fragments (continuation_chain.h). A link that leads
// to a page that is not a data page or carries another owner tag than the head page ends the row
// without error: such a link is left behind when the page it named was given to another object.
// A link to a page whose checksum fails, or to a blank page (kind 0), raises PageFaultException:
// the rest of the row is lost. A walk whose state names its table verifies each page of the list
// (page_verification.h) as it reaches it.
// A link to a logical page that the page map does not place in the file (unmapped, or mapped
// past the end of a file cut short) loses the rest of the row, and raises InvalidSdfException
// naming the row's head page and slot and the logical page. Holds no position of its own: every
// call starts from the caller's cursor; a walk (next_row) keeps its head page in its own state
// and names the pages ahead of it to the storage's read_ahead, domain::kReadAheadPages at a
// time. Safe to use from several threads at once.
class RowFragmentReassembler : public IRowFragmentReassembler {
public:
    explicit RowFragmentReassembler(std::shared_ptr<ILogicalPageResolver> resolver);

    std::optional<RowCursor> find_head(domain::IPageStorage& storage,
                                       const std::vector<std::uint64_t>& pages,
                                       RowCursor from) override;
    // Throws std::out_of_range when `head` is past the page list or its slot is not a row head.
    AssembledRow assemble(domain::IPageStorage& storage, const std::vector<std::uint64_t>& pages,
                          RowCursor head) override;
    void assemble_into(domain::IPageStorage& storage, const std::vector<std::uint64_t>& pages,
                       RowCursor head, domain::ByteVector& bytes) override;
    domain::ByteSpan next_row(domain::IPageStorage& storage,
                              const std::vector<std::uint64_t>& pages, RowCursor from,
                              std::optional<RowCursor>& head, domain::ByteVector& bytes,
                              RowWalkState& walk) override;
    std::uint64_t count_heads(domain::IPageStorage& storage,
                              const std::vector<std::uint64_t>& pages, RowWalkState& walk) override;

private:
    struct Head {
        RowCursor cursor;
        std::uint64_t page_number;
        const PageView* page;  // kept readable by the caller
        PageSlot slot;
    };

    // The first row head at or after `from`, its page held in `walk`; a walk (`walking`) names
    // the pages ahead of it to the storage's read_ahead. It and join run once per row of a walk,
    // so they are inlined into it.
    [[gnu::always_inline]] inline std::optional<Head> locate_head(
        domain::IPageStorage& storage, const std::vector<std::uint64_t>& pages, RowCursor from,
        RowWalkState& walk, bool walking) const;
    // The row's bytes: its head's payload in the page when it has no continuation, else all its
    // fragments joined in `bytes`. A walk's `walk` keeps the last page the row continued onto.
    [[gnu::always_inline]] inline domain::ByteSpan join(domain::IPageStorage& storage,
                                                        const Head& head, domain::ByteVector& bytes,
                                                        RowWalkState* walk = nullptr) const;
    // The page a link of `head`'s chain names, with its handle, when it resolves to a data page
    // with the head page's owner tag; kept in `walk` when there is one.
    std::optional<ContinuationPage> follow_link(domain::IPageStorage& storage, const Head& head,
                                                std::uint32_t logical_id, RowWalkState* walk) const;

    std::shared_ptr<ILogicalPageResolver> resolver_;
};

}  // namespace sdf::parsing
