/*
 * Turns a row's long-value reference and length into the value's bytes, either at once or through
 * a source that reads them later. Short values are copied out of the reference. For longer ones, a
 * packed list of logical ids is read from the reference or from an index page, each id is resolved
 * to a physical page, and the resulting chain is checked for repeats and completeness before use.
 * Deferred and immediate reads then share the same steps per page: announce the pages ahead, read
 * and verify one page, and cut out its part of the value.
 */
#include "parsing/lob_chain_registry.h"

#include "parsing/page_verification.h"

#include <algorithm>
#include <optional>
#include <span>
#include <stdexcept>
#include <utility>

#include "domain/errors.h"
#include "parsing/page_format.h"

namespace sdf::parsing {

namespace {

// Appends up to `wanted` entries of the packed list at `base`, stopping early at an entry whose
// word would run past the bytes or at the end marker.
void read_id_list(domain::ByteSpan bytes, std::size_t base, std::size_t wanted,
                  std::vector<std::uint32_t>& ids) {
    // The bound is tested on the whole word holding the entry, because an entry is read through
    // its word. With 3 entries to an 8-byte word, a 12-byte list yields at most entries 0 to 2. A
    // short list is no error here; resolve_chain compares the counts later.
    for (std::size_t i = 0; i < wanted && packed_word_end(base, i) <= bytes.size(); ++i) {
        const std::uint32_t id = read_packed_entry(bytes, base, i);
        if (id == LobChainRegistry::kEndOfList) {
            return;
        }
        ids.push_back(id);
    }
}

// A value is read chunk after chunk from the first: the pages of the chunks ahead are named to
// the storage a few dozen at a time, whenever a read reaches the first of them.
void read_ahead_from(domain::IPageStorage& storage, const std::vector<std::uint64_t>& chain,
                     std::uint64_t index) {
    // Callers pass an index inside the chain, otherwise the unsigned subtraction would wrap. A
    // lone last page is not announced, since the read that follows fetches it anyway.
    if (index % domain::kReadAheadPages == 0 && chain.size() - index > 1) {
        storage.read_ahead(std::span(chain).subspan(
            index, std::min<std::size_t>(domain::kReadAheadPages, chain.size() - index)));
    }
}

// The value bytes that data page `index` of a value of `length` bytes holds.
// Page `index` of a chain, verified as a long-value data page.
domain::PageHandle read_value_page(domain::IPageStorage& storage,
                                   const std::vector<std::uint64_t>& chain,
                                   const std::vector<std::uint32_t>& ids, std::uint64_t index) {
    domain::PageHandle handle = storage.read_page(chain[index]);
    // A chain source may be built without ids; its pages are then verified with no expected
    // logical id.
    const std::optional<std::uint32_t> id =
        index < ids.size() ? std::optional(ids[index]) : std::nullopt;
    verify_page(PageView(handle), chain[index],
                expect_page(page_kind::kLongValueData, id), "a long value");
    return handle;
}

// The result points into `page`, so the page's handle must outlive it. For a length of 10000,
// pages 0 and 1 give 4080 bytes each and page 2 gives 10000 - 8160 = 1840.
domain::ByteSpan value_bytes(domain::ByteSpan page, std::uint64_t index, std::uint64_t length) {
    // Without this test the subtraction of the header size below could wrap for a short page.
    if (page.size() <= LobChainRegistry::kDataPageHeaderSize) {
        return {};
    }
    const std::uint64_t before = LobChainRegistry::kValueBytesPerPage * index;
    // Clamped to zero because the difference is unsigned and a page may start beyond the value's
    // end.
    const std::uint64_t remaining = length > before ? length - before : 0;
    const std::size_t count = static_cast<std::size_t>(
        std::min<std::uint64_t>(remaining, page.size() - LobChainRegistry::kDataPageHeaderSize));
    return page.subspan(LobChainRegistry::kDataPageHeaderSize, count);
}

// Rounds up by quotient and remainder, which cannot overflow as adding to the length first could:
// 8160 gives 2 pages, 8161 gives 3.
std::uint64_t pages_for(std::uint64_t length) {
    return length / LobChainRegistry::kValueBytesPerPage +
           (length % LobChainRegistry::kValueBytesPerPage != 0 ? 1 : 0);
}

}  // namespace

LobChainRegistry::InlineLobSource::InlineLobSource(
    domain::ByteVector bytes, std::shared_ptr<const domain::IPageStorage> storage)
    : bytes_(std::move(bytes)), storage_(std::move(storage)) {}

bool LobChainRegistry::InlineLobSource::closed() const {
    return storage_ && storage_->is_closed();
}

std::uint64_t LobChainRegistry::InlineLobSource::size() const {
    return bytes_.size();
}

std::uint64_t LobChainRegistry::InlineLobSource::chunk_count() const {
    return bytes_.empty() ? 0 : 1;
}

domain::ByteVector LobChainRegistry::InlineLobSource::read_chunk(std::uint64_t /*index*/) const {
    // The bytes are in memory and no storage call follows, so a closed database has to be noticed
    // here.
    if (closed()) {
        throw domain::DatabaseClosedException();
    }
    return bytes_;
}

LobChainRegistry::ChainLobSource::ChainLobSource(std::shared_ptr<domain::IPageStorage> storage,
                                                 std::vector<std::uint64_t> chain,
                                                 std::uint64_t length,
                                                 std::vector<std::uint32_t> ids)
    : storage_(std::move(storage)),
      chain_(std::move(chain)),
      length_(length),
      ids_(std::move(ids)) {}

std::uint64_t LobChainRegistry::ChainLobSource::size() const {
    return length_;
}

bool LobChainRegistry::ChainLobSource::closed() const {
    return storage_->is_closed();
}

std::uint64_t LobChainRegistry::ChainLobSource::chunk_count() const {
    return chain_.size();
}

domain::ByteVector LobChainRegistry::ChainLobSource::read_chunk(std::uint64_t index) const {
    if (index >= chain_.size()) {
        return {};
    }
    read_ahead_from(*storage_, chain_, index);
    const domain::PageHandle handle = read_value_page(*storage_, chain_, ids_, index);
    const domain::ByteSpan bytes = value_bytes(handle.bytes(), index, length_);
    // Copied because the span refers to the page behind `handle`, which is released on return.
    return domain::ByteVector(bytes.begin(), bytes.end());
}

LobChainRegistry::UnreadableLobSource::UnreadableLobSource(std::string error, std::uint64_t length)
    : error_(std::move(error)), length_(length) {}

std::uint64_t LobChainRegistry::UnreadableLobSource::size() const {
    return length_;
}

std::uint64_t LobChainRegistry::UnreadableLobSource::chunk_count() const {
    return 1;
}

domain::ByteVector LobChainRegistry::UnreadableLobSource::read_chunk(std::uint64_t) const {
    throw domain::InvalidSdfException(error_);
}

LobChainRegistry::LobChainRegistry(std::shared_ptr<domain::IPageStorage> storage,
                                   std::shared_ptr<ILogicalPageResolver> resolver,
                                   UnresolvedChains unresolved)
    : storage_(std::move(storage)), resolver_(std::move(resolver)), unresolved_(unresolved) {
    // The members are tested, not the parameters, which have been moved from by now.
    if (!storage_ || !resolver_) {
        throw std::invalid_argument("LobChainRegistry needs a page storage and a resolver");
    }
}

// Gives the logical ids of the data pages in value order, possibly fewer than `page_count`. Each
// early return hands back an empty list, which resolve_chain turns into its error. A length of
// 300000 needs 74 ids, taken straight from the reference; 400000 needs 99, taken from the index
// page.
std::vector<std::uint32_t> LobChainRegistry::page_ids(domain::ByteSpan reference,
                                                      std::uint64_t length,
                                                      std::uint64_t page_count) {
    std::vector<std::uint32_t> ids;
    if (length <= kMaxInRowLength) {
        const std::size_t wanted =
            static_cast<std::size_t>(std::min<std::uint64_t>(page_count, kMaxInRowPages));
        ids.reserve(wanted);
        read_id_list(reference, 0, wanted, ids);
        return ids;
    }
    std::vector<std::uint32_t> index_id;
    read_id_list(reference, 0, 1, index_id);
    if (index_id.empty()) {
        return ids;
    }
    const std::optional<std::uint64_t> index_page = resolver_->resolve(*storage_, index_id[0]);
    if (!index_page) {
        return ids;
    }
    const PageView page(storage_->read_page(*index_page));
    verify_page(page, *index_page, expect_page(page_kind::kLongValueIndex, index_id[0]),
                "a long value's index");
    // The cap also bounds the reservation when a damaged length asks for a huge number of pages. A
    // value above 1527 * 4080 = 6230160 bytes gets too few ids and is rejected by resolve_chain.
    const std::size_t wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(page_count, kMaxIndexPages));
    ids.reserve(wanted);
    read_id_list(page.bytes(), kIndexListBase, wanted, ids);
    return ids;
}

std::shared_ptr<const domain::ILazyLobSource> LobChainRegistry::make_source(
    domain::ByteSpan reference, std::uint64_t length) {
    if (length <= kMaxInlineLength) {
        // A reference shorter than the stated length gives a shorter value, not an error.
        const std::size_t held = std::min(static_cast<std::size_t>(length), reference.size());
        return std::make_shared<const InlineLobSource>(
            domain::ByteVector(reference.begin(),
                               reference.begin() + static_cast<std::ptrdiff_t>(held)),
            storage_);
    }
    if (unresolved_ == UnresolvedChains::kFailRow) {
        return make_chain_source(reference, length);
    }
    // Only errors met while resolving the chain are deferred here. Data pages are not read yet, so
    // a damaged one shows up in read_chunk in either mode.
    try {
        return make_chain_source(reference, length);
    } catch (const domain::InvalidSdfException& error) {
        return std::make_shared<const UnreadableLobSource>(error.detail(), length);
    }
}

// Reads the whole value immediately and lets errors out whatever the registry's mode. The chain is
// resolved before `out` is touched, but a page that fails later leaves the bytes of the pages
// before it appended.
void LobChainRegistry::append_value(domain::ByteSpan reference, std::uint64_t length,
                                    domain::ByteVector& out) {
    if (length <= kMaxInlineLength) {
        const std::size_t held = std::min(static_cast<std::size_t>(length), reference.size());
        out.insert(out.end(), reference.begin(),
                   reference.begin() + static_cast<std::ptrdiff_t>(held));
        return;
    }
    std::vector<std::uint32_t> ids;
    const std::vector<std::uint64_t> chain = resolve_chain(reference, length, &ids);
    for (std::uint64_t index = 0; index < chain.size(); ++index) {
        read_ahead_from(*storage_, chain, index);
        const domain::PageHandle handle = read_value_page(*storage_, chain, ids, index);
        const domain::ByteSpan bytes = value_bytes(handle.bytes(), index, length);
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
}

std::vector<std::uint64_t> LobChainRegistry::resolve_chain(domain::ByteSpan reference,
                                                           std::uint64_t length,
                                                           std::vector<std::uint32_t>* chain_ids) {
    const std::uint64_t page_count = pages_for(length);
    const std::vector<std::uint32_t> ids = page_ids(reference, length, page_count);
    std::vector<std::uint64_t> chain;
    chain.reserve(ids.size());
    for (const std::uint32_t id : ids) {
        const std::optional<std::uint64_t> physical = resolver_->resolve(*storage_, id);
        if (!physical) {
            // Skipping the id instead would shift later pages to wrong positions in the value.
            // Stopping leaves the chain short, which the count check below reports.
            break;
        }
        chain.push_back(*physical);
        // Pushed in step with `chain`, so that both vectors describe the same page at the same
        // index.
        if (chain_ids != nullptr) {
            chain_ids->push_back(id);
        }
    }
    // Every page of a chain holds another part of the value. A list naming one page again is
    // damaged, and would let a file of a few pages describe values of megabytes.
    std::vector<std::uint64_t> sorted = chain;
    // A copy is sorted because `chain` must stay in value order. Sorting brings repeats together:
    // 7, 9, 7 becomes 7, 7, 9.
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
        throw domain::InvalidSdfException("LOB value chain names a page twice");
    }
    // page_ids never returns more than `page_count` ids, so a difference means pages are lacking.
    if (chain.size() != page_count) {
        throw domain::InvalidSdfException("LOB value chain could not be fully resolved");
    }
    return chain;
}

std::shared_ptr<const domain::ILazyLobSource> LobChainRegistry::make_chain_source(
    domain::ByteSpan reference, std::uint64_t length) {
    std::vector<std::uint32_t> ids;
    std::vector<std::uint64_t> chain = resolve_chain(reference, length, &ids);
    return std::make_shared<const ChainLobSource>(storage_, std::move(chain), length,
                                                  std::move(ids));
}

}  // namespace sdf::parsing
