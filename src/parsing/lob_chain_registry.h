#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "domain/bytes.h"
#include "domain/i_lazy_lob_source.h"
#include "domain/page_storage.h"
#include "parsing/i_lob_chain_registry.h"
#include "parsing/i_logical_page_resolver.h"
#include "parsing/page_format.h"

namespace sdf::parsing {

// layout: docs/FORMAT.md, section "Long values"
//
// Long values (ntext, image) are not stored with the row. The row holds the value's length and
// an in-row reference whose form depends on that length:
//
//   length <= 248          the reference is the value itself
//   249 .. 379 440         the reference is a packed 20-bit list (base 0) of the logical ids of
//                          the value's data pages, at most 93 entries in 31 words (248 bytes)
//   above 379 440          the reference's first packed entry is the logical id of a long-value
//                          index page (kind 0x90), which lists the data page ids from offset 16,
//                          at most 1527 entries (509 words, ending at offset 4087)
//
// A list ends early at the entry 0xFFFFF. A long-value data page (kind 0x50) holds 4080 value
// bytes after its 16-byte page header, which is verified (checksum, kind, own logical id) before
// the bytes are used, as the index page is:
//
//   offset 0    16 bytes     page header
//   offset 16   4080 bytes   value bytes 4080*k .. 4080*k + 4079 of data page k
//
// Page ids are resolved when a source is made (while the row is decoded); data pages are read
// only when the value is read. The registry and its chain sources share ownership of the page
// storage, because a long value may be kept (in Python) after its database is gone.
class LobChainRegistry : public ILobChainRegistry {
public:
    static constexpr std::uint64_t kMaxInlineLength = 248;
    static constexpr std::size_t kDataPageHeaderSize = page_layout::kPageHeaderSize;
    static constexpr std::uint64_t kValueBytesPerPage = domain::kPageSize - kDataPageHeaderSize;
    static constexpr std::size_t kMaxInRowPages = 93;
    static constexpr std::uint64_t kMaxInRowLength = kMaxInRowPages * kValueBytesPerPage;
    static constexpr std::size_t kIndexListBase = page_layout::kPageHeaderSize;
    static constexpr std::size_t kMaxIndexPages = 1527;
    // An entry of all ones ends a list early.
    static constexpr std::uint32_t kEndOfList = kPackedEntryMask;

    // The whole value, held in memory; delivered as one chunk (none when empty). It follows
    // the state of the storage it came from, when given one: once that is closed, reads throw
    // as they do for values read from pages.
    class InlineLobSource : public domain::ILazyLobSource {
    public:
        explicit InlineLobSource(domain::ByteVector bytes,
                                 std::shared_ptr<const domain::IPageStorage> storage = nullptr);
        std::uint64_t size() const override;
        std::uint64_t chunk_count() const override;
        // A copy of all the bytes, whatever the index.
        domain::ByteVector read_chunk(std::uint64_t index) const override;
        bool closed() const override;

    private:
        domain::ByteVector bytes_;
        std::shared_ptr<const domain::IPageStorage> storage_;
    };

    // A value spread over long-value data pages, one chunk per page.
    class ChainLobSource : public domain::ILazyLobSource {
    public:
        // `ids`, when given, are the logical ids of the chain's pages, which each page carries.
        ChainLobSource(std::shared_ptr<domain::IPageStorage> storage,
                       std::vector<std::uint64_t> chain, std::uint64_t length,
                       std::vector<std::uint32_t> ids = {});
        std::uint64_t size() const override;
        std::uint64_t chunk_count() const override;
        // The value bytes on chain page `index`; an index at or beyond chunk_count() names no
        // page of the chain and yields an empty vector without reading anything.
        domain::ByteVector read_chunk(std::uint64_t index) const override;
        bool closed() const override;

    private:
        std::shared_ptr<domain::IPageStorage> storage_;
        std::vector<std::uint64_t> chain_;  // physical page numbers in value order
        std::uint64_t length_;
        std::vector<std::uint32_t> ids_;
    };

    // A value whose chain could not be resolved, in a registry that defers that error to the
    // value's reads: the row keeps its other values. Every read throws the error; it has one
    // chunk so that reading the value reaches it.
    class UnreadableLobSource : public domain::ILazyLobSource {
    public:
        UnreadableLobSource(std::string error, std::uint64_t length);
        std::uint64_t size() const override;
        std::uint64_t chunk_count() const override;
        domain::ByteVector read_chunk(std::uint64_t index) const override;

    private:
        std::string error_;
        std::uint64_t length_;
    };

    // What an unresolvable chain does: fail the row that holds it, or only its own reads.
    enum class UnresolvedChains { kFailRow, kFailValueReads };

    LobChainRegistry(std::shared_ptr<domain::IPageStorage> storage,
                     std::shared_ptr<ILogicalPageResolver> resolver,
                     UnresolvedChains unresolved = UnresolvedChains::kFailRow);

    // Throws InvalidSdfException "LOB value chain could not be fully resolved" when fewer data
    // pages resolve than the length needs (or gives an UnreadableLobSource, see above).
    std::shared_ptr<const domain::ILazyLobSource> make_source(domain::ByteSpan reference,
                                                              std::uint64_t length) override;
    void append_value(domain::ByteSpan reference, std::uint64_t length,
                      domain::ByteVector& out) override;

private:
    std::shared_ptr<const domain::ILazyLobSource> make_chain_source(domain::ByteSpan reference,
                                                                    std::uint64_t length);
    // The physical pages of a value longer than kMaxInlineLength, in value order; throws as
    // make_source does for a chain it cannot resolve.
    std::vector<std::uint64_t> resolve_chain(domain::ByteSpan reference, std::uint64_t length,
                                             std::vector<std::uint32_t>* ids = nullptr);
    std::vector<std::uint32_t> page_ids(domain::ByteSpan reference, std::uint64_t length,
                                        std::uint64_t page_count);

    std::shared_ptr<domain::IPageStorage> storage_;
    std::shared_ptr<ILogicalPageResolver> resolver_;
    UnresolvedChains unresolved_;
};

}  // namespace sdf::parsing
