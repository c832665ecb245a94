#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "domain/bytes.h"
#include "domain/page_storage.h"
#include "parsing/i_catalog_page_scanner.h"
#include "parsing/i_logical_page_resolver.h"
#include "parsing/page_format.h"
#include "parsing/page_verification.h"
#include "parsing/table_definition.h"

namespace sdf::parsing {

// layout: docs/FORMAT.md, section "Object roots and page bitmaps"
//
// An object root page (kind 0x30) lists the data pages of one table or of the catalog:
//
//   offset 16    u32    entry count: how many entries of the direct list to read
//   offset 20    u32    form: 0 direct, anything else bitmap
//   offset 24    88     packed 20-bit list, eleven words, entries 0 .. 32. Direct form: logical
//                       ids of data pages. Bitmap form: entries 0 .. 31 are logical ids of page
//                       bitmap pages. 0 means no page in either form.
//   offset 312   i64    next identity value of the table's identity column
//   offset 320   i64    identity seed
//   offset 328   i64    identity increment (0 in a table without an identity column)
//   offset 388   u32    stored row count
namespace object_root {
inline constexpr std::size_t kEntryCountOffset = 16;
inline constexpr std::size_t kFormOffset = 20;
inline constexpr std::uint32_t kDirectForm = 0;
inline constexpr std::size_t kListOffset = 24;
inline constexpr std::size_t kListEnd = 112;  // no list word reaches past this offset
inline constexpr std::size_t kMaxBitmapPages = 32;
inline constexpr std::size_t kIdentitySeedOffset = 320;
inline constexpr std::size_t kIdentityIncrementOffset = 328;
inline constexpr std::size_t kRowCountOffset = 388;
inline constexpr std::size_t kMinSizeForRowCount = kRowCountOffset + 4;
}  // namespace object_root

// A page bitmap page (kind 0x80) selects logical page ids: bit j (bit j % 8 of the byte at
// 32 + j / 8) set means logical id 32512 * i + j, where i is the entry of the root page that
// named this bitmap page. 32512 is the number of bits in the 4064 bytes from offset 32 on.
//
//   offset 18   u16   lo: first bit index to examine
//   offset 20   u16   hi: last bit index to examine, inclusive
//   offset 32   ...   bitmap, to the page end
namespace page_bitmap {
inline constexpr std::size_t kLoOffset = 18;
inline constexpr std::size_t kHiOffset = 20;
inline constexpr std::size_t kMinSize = kHiOffset + 2;
inline constexpr std::size_t kBitsOffset = 32;
inline constexpr std::uint32_t kIdsPerBitmapPage = 32512;
}  // namespace page_bitmap

// The catalog's records: the catalog's object root page has a fixed logical id, and a record
// longer than a slot continues on further slots of the catalog's own pages
// (continuation_chain.h).
namespace catalog_layout {
inline constexpr std::uint32_t kCatalogRootPageId = 1027;
}  // namespace catalog_layout

// Finds the data pages of the catalog and of user tables through their object root pages, and
// reads the catalog's records with their continuation fragments joined.
//
// Every page it reaches is verified (page_verification.h): object roots and bitmap pages by their
// kind and own logical id, the catalog's data pages also by their owner, the catalog's root.
// A page that fails raises PageFaultException naming it; a scanner made with a handler (for
// reading what is left of a damaged file) hands the fault to it in words and steps past the page
// instead: a root lost is an object without pages, a page of a list lost is left out.
class CatalogPageScanner : public ICatalogPageScanner {
public:
    using FaultHandler = std::function<void(const std::string&)>;

    explicit CatalogPageScanner(std::shared_ptr<ILogicalPageResolver> resolver,
                                FaultHandler on_fault = nullptr);

    void name_owners(std::function<std::string(std::uint32_t)> name) override;

    void visit_catalog_records(domain::IPageStorage& storage,
                               const std::function<void(domain::ByteSpan)>& visit) override;
    void visit_catalog_records_marking_losses(domain::IPageStorage& storage,
                                              const std::function<void(domain::ByteSpan)>& visit,
                                              const std::function<void()>& lost_page) override;
    void attach_table_pages(domain::IPageStorage& storage,
                            const std::vector<TableDefinition*>& tables) override;
    void read_ahead_roots(domain::IPageStorage& storage,
                          std::span<const std::uint32_t> root_page_ids) override;
    std::optional<IdentityParameters> identity_parameters(domain::IPageStorage& storage,
                                                          std::uint32_t table_page_id) override;
    std::optional<std::uint32_t> stored_row_count(domain::IPageStorage& storage,
                                                  std::uint32_t table_page_id) override;

private:
    // Physical numbers of page bitmap pages already read in one scan. Each bitmap page of a
    // sound file serves one entry of one root; a damaged file naming one page from many entries
    // or roots would make every naming cost 32512 lookups. A page is read for the first only.
    using BitmapPagesRead = std::unordered_set<std::uint64_t>;

    // The root page of the object whose root has logical id `page_id`, when that id resolves
    // to an object root page; nothing otherwise.
    std::optional<PageView> read_object_root(domain::IPageStorage& storage, std::uint32_t page_id);
    // Physical numbers of the object's data pages in list order (their logical ids into `ids`);
    // unresolvable ids dropped. With `missing_before`, entry i tells whether an id that did not
    // resolve came just before page i, and one more entry whether one came after the last (a
    // lost root: the single entry true). With `unplaced_ids`, the ids that did not resolve.
    std::vector<std::uint64_t> collect_object_pages(
        domain::IPageStorage& storage, std::uint32_t root_page_id, BitmapPagesRead& bitmaps_read,
        std::vector<std::uint32_t>& ids, std::vector<bool>* missing_before = nullptr,
        std::vector<std::uint32_t>* unplaced_ids = nullptr);
    // A logical id that the object with root `owner_root` lists and the map does not place:
    // raises in a strict read of the catalog; otherwise returns (the caller steps past it).
    void unplaced(std::uint32_t owner_root, std::uint32_t logical_id, const char* what) const;
    // "the catalog", "table Orders": what the object with this root page is, for errors.
    std::string owner_name(std::uint32_t root_page_id) const;
    // Whether the page is what is expected; raises, or (with a handler) notes and says no.
    bool verified(const PageView& page, std::uint64_t physical, const PageExpectation& expected,
                  std::uint32_t owner_root) const;
    // For a scanner with a handler: the object's data pages found by reading every page (its
    // root or a page bitmap is lost), their logical ids into `ids`.
    std::vector<std::uint64_t> scan_owned_pages(domain::IPageStorage& storage,
                                                std::uint32_t root_page_id,
                                                std::vector<std::uint32_t>& ids);
    // The ids a root lists; `bitmap_lost` is set when a page bitmap it names was stepped past.
    std::vector<std::uint32_t> read_root_page_ids(domain::IPageStorage& storage,
                                                  const PageView& root,
                                                  BitmapPagesRead& bitmaps_read, bool& bitmap_lost);
    std::vector<std::uint32_t> read_bitmap_page_ids(domain::IPageStorage& storage,
                                                    const PageView& root,
                                                    BitmapPagesRead& bitmaps_read,
                                                    bool& bitmap_lost);

    std::shared_ptr<ILogicalPageResolver> resolver_;
    FaultHandler on_fault_;
    std::function<std::string(std::uint32_t)> owner_names_;
};

}  // namespace sdf::parsing
