#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "domain/errors.h"
#include "domain/page_storage.h"
#include "parsing/page_format.h"

namespace sdf::parsing {

// A record that does not fit one slot (a user row or a catalog record) is stored as a head
// fragment whose link word names the logical page and slot of the next fragment, and so on:
//
//   head page P             page of fragment 1          page of fragment 2
//   [link -> (id1, s1)] --> [link -> (id2, s2)]  -->    [link = 0]
//   [payload 0        ]     [payload 1        ]         [payload 2]
//
// The record is payload 0 + payload 1 + ... Which links may be followed differs between user
// rows and the catalog; a link that may not be followed ends the chain without error.

// Appends a fragment's payload to the record being joined from its chain.
inline void append_payload(domain::ByteVector& record, const PageSlot& slot) {
    const domain::ByteSpan payload = slot.payload();
    record.insert(record.end(), payload.begin(), payload.end());
}

// At most this many continuation fragments follow a head (65 fragments per record in all);
// bounds the work on a chain that loops back on itself.
inline constexpr std::size_t kMaxContinuationHops = 64;

// The messages of the two ways a chain fails, which name the kind of record.
struct ContinuationErrors {
    const char* too_many_hops;  // more than kMaxContinuationHops continuations
    const char* unresolved;     // a followed link names a slot its page does not have
};

// A page a link leads to: its physical number, and a view that holds the page's handle, so that
// the page's bytes stay alive while its fragments are read.
struct ContinuationPage {
    std::uint64_t number;
    PageView view;
};

// Walks the continuation fragments that follow `head`, in chain order, and calls
// `visit(physical_page, fragment)` for each; the fragment's payload is valid during the call
// only. `follow(logical_id)` gives the page a link leads to (a ContinuationPage), or nothing
// when the link may not be followed. Throws InvalidSdfException with one of `errors`; passes on
// whatever `follow` and `visit` throw.
template <typename Follow, typename Visit>
void walk_continuations(const PageSlot& head, Follow&& follow, Visit&& visit,
                        const ContinuationErrors& errors) {
    if (!head.has_continuation) {
        return;
    }
    std::optional<ContinuationPage> current = follow(head.continuation_page);
    std::size_t target = head.continuation_slot;
    for (std::size_t hops = 0; current; ++hops) {
        if (hops == kMaxContinuationHops) {
            throw domain::InvalidSdfException(errors.too_many_hops);
        }
        // `current` keeps the page's handle while its slots and their payloads are read.
        const std::optional<PageSlot> fragment = current->view.slot(target);
        if (!fragment) {
            throw domain::InvalidSdfException(errors.unresolved);
        }
        visit(current->number, *fragment);
        if (!fragment->has_continuation) {
            return;
        }
        const std::uint32_t next_page = fragment->continuation_page;
        target = fragment->continuation_slot;
        current = follow(next_page);
    }
}

}  // namespace sdf::parsing
