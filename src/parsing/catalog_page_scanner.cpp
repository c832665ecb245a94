#include "parsing/catalog_page_scanner.h"

#include <algorithm>
#include <exception>
#include <map>
#include <set>
#include <span>
#include <unordered_set>
#include <utility>

#include "domain/errors.h"
#include "parsing/continuation_chain.h"

namespace sdf::parsing {

namespace {
constexpr ContinuationErrors kChainErrors = {
    .too_many_hops = "catalog row continuation chain exceeded maximum hop count",
    .unresolved = "catalog row continuation chain could not be fully resolved",
};
constexpr const char* kSharedFragment =
    "catalog row continuation fragment belongs to another record";

using PageSet = std::set<std::uint64_t>;
using SlotSet = std::set<std::pair<std::uint64_t, std::size_t>>;
}  // namespace

CatalogPageScanner::CatalogPageScanner(std::shared_ptr<ILogicalPageResolver> resolver,
                                       FaultHandler on_fault)
    : resolver_(std::move(resolver)), on_fault_(std::move(on_fault)) {}

void CatalogPageScanner::name_owners(std::function<std::string(std::uint32_t)> name) {
    owner_names_ = std::move(name);
}

std::string CatalogPageScanner::owner_name(std::uint32_t root_page_id) const {
    if (root_page_id == catalog_layout::kCatalogRootPageId) {
        return "the catalog";
    }
    if (owner_names_) {
        if (std::string name = owner_names_(root_page_id); !name.empty()) {
            return "table " + name;
        }
    }
    return "the object with root page " + std::to_string(root_page_id);
}

bool CatalogPageScanner::verified(const PageView& page, std::uint64_t physical,
                                  const PageExpectation& expected, std::uint32_t owner_root) const {
    const std::optional<std::string> fault = page_fault(page, expected);
    if (!fault) {
        return true;
    }
    const std::string text =
        describe_page(physical, expected.logical_id, owner_name(owner_root)) + ": " + *fault;
    if (!on_fault_) {
        throw domain::PageFaultException(text, physical);
    }
    on_fault_(text);
    return false;
}

void CatalogPageScanner::visit_catalog_records(domain::IPageStorage& storage,
                                               const std::function<void(domain::ByteSpan)>& visit) {
    visit_catalog_records_marking_losses(storage, visit, [] {});
}

void CatalogPageScanner::visit_catalog_records_marking_losses(
    domain::IPageStorage& storage, const std::function<void(domain::ByteSpan)>& visit,
    const std::function<void()>& lost_page) {
    BitmapPagesRead bitmaps_read;
    std::vector<std::uint32_t> ids;
    // Pages the map no longer places, or a root that is lost, count as lost pages too.
    std::vector<bool> unplaced_before;
    std::vector<std::uint64_t> listed = collect_object_pages(
        storage, catalog_layout::kCatalogRootPageId, bitmaps_read, ids, &unplaced_before);
    // Each catalog page is verified before any of its records is used; one that fails is left
    // out (by a scanner with a handler) or ends the scan. lost_before[i]: a page left out comes
    // just before pages[i] (index pages.size(): after the last).
    std::vector<std::uint64_t> pages;
    std::vector<bool> lost_before;
    pages.reserve(listed.size());
    bool lost = false;
    for (std::size_t i = 0; i < listed.size(); ++i) {
        lost = lost || unplaced_before[i];
        if (i % domain::kReadAheadPages == 0) {
            storage.read_ahead(std::span(listed).subspan(
                i, std::min<std::size_t>(domain::kReadAheadPages, listed.size() - i)));
        }
        const PageView view(storage.read_page(listed[i]));
        if (verified(view, listed[i],
                     expect_page(page_kind::kData, ids[i], catalog_layout::kCatalogRootPageId),
                     catalog_layout::kCatalogRootPageId)) {
            pages.push_back(listed[i]);
            lost_before.push_back(lost || unplaced_before.back());
            lost = false;
        } else {
            lost = true;
        }
    }
    lost_before.push_back(lost || unplaced_before.back());
    const PageSet catalog_pages(pages.begin(), pages.end());

    // A link is followed only into the catalog's own pages.
    auto catalog_page_of = [&](std::uint32_t logical_id) -> std::optional<std::uint64_t> {
        const auto page = resolver_->resolve(storage, logical_id);
        if (!page || !catalog_pages.contains(*page)) {
            return std::nullopt;
        }
        return page;
    };

    // Slots that some fragment links to are continuations, never records of their own, even
    // when their record-start bit is set.
    SlotSet continuation_targets;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        if (i % domain::kReadAheadPages == 0) {
            storage.read_ahead(std::span(pages).subspan(
                i, std::min<std::size_t>(domain::kReadAheadPages, pages.size() - i)));
        }
        const std::uint64_t page = pages[i];
        const PageView view(storage.read_page(page));
        for (const PageSlot& slot : view.parse_slots()) {
            if (!slot.has_continuation) {
                continue;
            }
            if (const auto target = catalog_page_of(slot.continuation_page)) {
                continuation_targets.emplace(*target, slot.continuation_slot);
            }
        }
    }

    // Each continuation fragment belongs to one record: the record whose chain first reached it.
    // Heads that link into the same chain would each join all of it, so that a few pages of
    // catalog could make gigabytes of records. (A head met again, on a page listed twice, is the
    // same record and follows its own chain again.)
    std::map<std::pair<std::uint64_t, std::size_t>, std::pair<std::uint64_t, std::size_t>>
        fragment_owner;

    // A record of one fragment is handed out where it stands in its page; the others are joined
    // here, one at a time.
    domain::ByteVector record;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        if (lost_before[i]) {
            lost_page();
        }
        const std::uint64_t page = pages[i];
        const PageView view(storage.read_page(page));
        for (const PageSlot& slot : view.parse_slots()) {
            if (!slot.starts_record || continuation_targets.contains({page, slot.slot_index})) {
                continue;
            }
            if (!slot.has_continuation) {
                visit(slot.payload());
                continue;
            }
            const std::pair<std::uint64_t, std::size_t> head{page, slot.slot_index};
            record.clear();
            append_payload(record, slot);
            // A looping chain also ends, at the hop limit.
            walk_continuations(
                slot,
                [&](std::uint32_t logical_id) -> std::optional<ContinuationPage> {
                    const auto next = catalog_page_of(logical_id);
                    if (!next) {
                        return std::nullopt;
                    }
                    return ContinuationPage{*next, PageView(storage.read_page(*next))};
                },
                [&](std::uint64_t fragment_page, const PageSlot& fragment) {
                    const auto owner =
                        fragment_owner.try_emplace({fragment_page, fragment.slot_index}, head)
                            .first;
                    if (owner->second != head) {
                        throw domain::InvalidSdfException(kSharedFragment);
                    }
                    append_payload(record, fragment);
                },
                kChainErrors);
            visit(record);
        }
    }
    if (lost_before.back()) {
        lost_page();
    }
}

void CatalogPageScanner::attach_table_pages(domain::IPageStorage& storage,
                                            const std::vector<TableDefinition*>& tables) {
    BitmapPagesRead bitmaps_read;
    for (TableDefinition* table : tables) {
        if (table == nullptr) {
            continue;
        }
        std::vector<std::uint32_t> ids;
        const std::vector<std::uint64_t> pages = collect_object_pages(
            storage, table->page_id, bitmaps_read, ids, nullptr, &table->unplaced_page_ids);
        table->pages.insert(table->pages.end(), pages.begin(), pages.end());
        table->page_ids.insert(table->page_ids.end(), ids.begin(), ids.end());
    }
}

void CatalogPageScanner::read_ahead_roots(domain::IPageStorage& storage,
                                          std::span<const std::uint32_t> root_page_ids) {
    std::vector<std::uint64_t> pages;
    pages.reserve(root_page_ids.size());
    for (const std::uint32_t id : root_page_ids) {
        try {
            if (const auto page = resolver_->resolve(storage, id)) {
                pages.push_back(*page);
            }
        } catch (const std::exception&) {
            // Left for the read of the table, which reports it.
        }
    }
    // In page order, so that roots lying near each other are read together.
    std::sort(pages.begin(), pages.end());
    pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
    for (std::size_t i = 0; i < pages.size(); i += domain::kReadAheadPages) {
        storage.read_ahead(std::span(pages).subspan(
            i, std::min<std::size_t>(domain::kReadAheadPages, pages.size() - i)));
    }
}

std::optional<PageView> CatalogPageScanner::read_object_root(domain::IPageStorage& storage,
                                                             std::uint32_t page_id) {
    const auto physical = resolver_->resolve(storage, page_id);
    if (!physical) {
        // Every object has its root page: one the map does not place is lost, never an empty
        // object.
        const std::string text = owner_name(page_id) + ": its root page (logical " +
                                 std::to_string(page_id) + ") is not in the page map";
        if (!on_fault_) {
            throw domain::InvalidSdfException(text);
        }
        on_fault_(text);
        return std::nullopt;
    }
    PageView root(storage.read_page(*physical));
    if (!verified(root, *physical, expect_page(page_kind::kObjectRoot, page_id), page_id)) {
        return std::nullopt;
    }
    return root;
}

void CatalogPageScanner::unplaced(std::uint32_t owner_root, std::uint32_t logical_id,
                                  const char* what) const {
    // Every id an object lists is placed by a sound map (corpus: every list of every real file).
    // A table's walk that misses a page falls short of the row count its root stores and raises
    // at its end, after the rows it could read. The catalog has no such count: left out in
    // silence, an unplaced catalog page or page bitmap drops the tables it describes from a read
    // that says nothing, so a strict read refuses the file, and a salvage read notes the loss
    // and steps past it (a lost bitmap's part of the list is then rebuilt from the pages; the
    // rows of tables whose records are lost go to the lost and found).
    if (owner_root != catalog_layout::kCatalogRootPageId) {
        return;
    }
    const std::string text = unplaced_id_text(owner_name(owner_root), what, logical_id);
    if (!on_fault_) {
        throw domain::InvalidSdfException(text);
    }
    on_fault_(text);
}

std::optional<std::uint32_t> CatalogPageScanner::stored_row_count(domain::IPageStorage& storage,
                                                                  std::uint32_t table_page_id) {
    const std::optional<PageView> root = read_object_root(storage, table_page_id);
    if (!root || root->size() < object_root::kMinSizeForRowCount) {
        return std::nullopt;
    }
    return read_u32(root->bytes(), object_root::kRowCountOffset);
}

std::optional<IdentityParameters> CatalogPageScanner::identity_parameters(
    domain::IPageStorage& storage, std::uint32_t table_page_id) {
    const std::optional<PageView> root = read_object_root(storage, table_page_id);
    if (!root || root->size() < object_root::kMinSizeForRowCount) {
        return std::nullopt;
    }
    const IdentityParameters identity{.seed = static_cast<std::int64_t>(read_u64(
                                          root->bytes(), object_root::kIdentitySeedOffset)),
                                      .increment = static_cast<std::int64_t>(read_u64(
                                          root->bytes(), object_root::kIdentityIncrementOffset))};
    if (identity.increment == 0) {
        return std::nullopt;
    }
    return identity;
}

std::vector<std::uint64_t> CatalogPageScanner::collect_object_pages(
    domain::IPageStorage& storage, std::uint32_t root_page_id, BitmapPagesRead& bitmaps_read,
    std::vector<std::uint32_t>& ids, std::vector<bool>* missing_before,
    std::vector<std::uint32_t>* unplaced_ids) {
    std::vector<std::uint64_t> pages;
    if (missing_before != nullptr) {
        missing_before->clear();
    }
    const std::optional<PageView> found_root = read_object_root(storage, root_page_id);
    if (!found_root) {
        if (on_fault_) {
            // Its list is lost with it; the pages themselves still name their owner. Whether a
            // page of the list is lost too the scan cannot tell, so each counts as next to one.
            pages = scan_owned_pages(storage, root_page_id, ids);
            if (missing_before != nullptr) {
                missing_before->assign(pages.size() + 1, true);
            }
            return pages;
        }
        if (missing_before != nullptr) {
            missing_before->push_back(true);  // every page of the object is unknown
        }
        return pages;
    }
    bool bitmap_lost = false;
    const PageView& root = *found_root;
    // The ids of a bitmap-form list are distinct, and a sound page map gives distinct ids
    // distinct pages: a page reached by a second id means a damaged map, which could otherwise
    // repeat one page's rows a million times (32 bitmap pages of 32512 ids). Such a page is
    // listed once. A direct-form list may name a page twice; its 33 entries bound that.
    const bool bitmap_form =
        root.size() >= object_root::kListEnd &&
        read_u32(root.bytes(), object_root::kFormOffset) != object_root::kDirectForm;
    // Resolved pages lie below the page count, so one bit per page of the file tells which are
    // listed: far cheaper than a hash set for a table of a hundred thousand pages.
    std::vector<bool> listed(bitmap_form ? storage.page_count() : 0, false);
    bool missing = false;
    for (const std::uint32_t id : read_root_page_ids(storage, root, bitmaps_read, bitmap_lost)) {
        if (const auto physical = resolver_->resolve(storage, id)) {
            if (bitmap_form) {
                if (*physical >= listed.size() || listed[*physical]) {
                    continue;
                }
                listed[*physical] = true;
            }
            pages.push_back(*physical);
            ids.push_back(id);
            if (missing_before != nullptr) {
                missing_before->push_back(missing);
            }
            missing = false;
        } else {
            unplaced(root_page_id, id, "its page list names logical id ");
            missing = true;
            if (unplaced_ids != nullptr) {
                unplaced_ids->push_back(id);
            }
        }
    }
    if (missing_before != nullptr) {
        missing_before->push_back(missing);
    }
    if (bitmap_lost && on_fault_) {
        // A page bitmap is lost, and the part of the list it held: the pages name their owner.
        ids.clear();
        pages = scan_owned_pages(storage, root_page_id, ids);
        if (missing_before != nullptr) {
            missing_before->assign(pages.size() + 1, true);
        }
    }
    return pages;
}

std::vector<std::uint64_t> CatalogPageScanner::scan_owned_pages(domain::IPageStorage& storage,
                                                                std::uint32_t root_page_id,
                                                                std::vector<std::uint32_t>& ids) {
    // Every data page that names the object's root as its owner and that the page map places
    // under its own logical id (the live copy; older copies are placed nowhere), in the order
    // of their logical ids.
    std::vector<std::pair<std::uint32_t, std::uint64_t>> found;
    for (std::uint64_t number = 1; number < storage.page_count(); ++number) {
        const PageView page(storage.read_page(number));
        if (!page.checksum_ok() || !page.is_data_page() || page.owner_id() != root_page_id) {
            continue;
        }
        std::optional<std::uint64_t> placed;
        try {
            placed = resolver_->resolve(storage, page.own_logical_id());
        } catch (const std::exception&) {
        }
        if (placed == number) {
            found.emplace_back(page.own_logical_id(), number);
        }
    }
    std::sort(found.begin(), found.end());
    on_fault_(owner_name(root_page_id) + ": its page list was rebuilt from the " +
              std::to_string(found.size()) + " data pages that name it as their owner");
    std::vector<std::uint64_t> pages;
    for (const auto& [id, number] : found) {
        ids.push_back(id);
        pages.push_back(number);
    }
    return pages;
}

std::vector<std::uint32_t> CatalogPageScanner::read_root_page_ids(domain::IPageStorage& storage,
                                                                  const PageView& root,
                                                                  BitmapPagesRead& bitmaps_read,
                                                                  bool& bitmap_lost) {
    using namespace object_root;
    std::vector<std::uint32_t> ids;
    if (root.size() < kListEnd) {
        return ids;
    }
    if (read_u32(root.bytes(), kFormOffset) != kDirectForm) {
        return read_bitmap_page_ids(storage, root, bitmaps_read, bitmap_lost);
    }
    const std::uint32_t count = read_u32(root.bytes(), kEntryCountOffset);
    for (std::size_t i = 0; i < count && packed_word_end(kListOffset, i) <= kListEnd; ++i) {
        if (const std::uint32_t id = read_packed_entry(root, kListOffset, i); id != 0) {
            ids.push_back(id);
        }
    }
    return ids;
}

std::vector<std::uint32_t> CatalogPageScanner::read_bitmap_page_ids(domain::IPageStorage& storage,
                                                                    const PageView& root,
                                                                    BitmapPagesRead& bitmaps_read,
                                                                    bool& bitmap_lost) {
    using namespace object_root;
    std::vector<std::uint32_t> ids;
    for (std::size_t i = 0; i < kMaxBitmapPages; ++i) {
        const std::size_t word_end = packed_word_end(kListOffset, i);
        if (word_end > kListEnd) {
            break;
        }
        if (word_end > root.size()) {
            continue;
        }
        const std::uint32_t bitmap_id = read_packed_entry(root, kListOffset, i);
        if (bitmap_id == 0) {
            continue;
        }
        const auto physical = resolver_->resolve(storage, bitmap_id);
        if (!physical) {
            unplaced(root.own_logical_id(), bitmap_id, "its page bitmap is logical id ");
            bitmap_lost = true;
            continue;
        }
        if (!bitmaps_read.insert(*physical).second) {
            continue;
        }
        const PageView bitmap(storage.read_page(*physical));
        if (bitmap.size() < page_bitmap::kMinSize ||
            !verified(bitmap, *physical, expect_page(page_kind::kPageBitmap, bitmap_id),
                      root.own_logical_id())) {
            bitmap_lost = true;
            continue;
        }
        // Wider than the u16 fields, so that hi = 0xFFFF still ends the loop.
        const std::uint32_t lo = read_u16(bitmap.bytes(), page_bitmap::kLoOffset);
        const std::uint32_t hi = read_u16(bitmap.bytes(), page_bitmap::kHiOffset);
        const std::uint32_t first_id =
            page_bitmap::kIdsPerBitmapPage * static_cast<std::uint32_t>(i);
        for (std::uint32_t j = lo; j <= hi; ++j) {
            const std::size_t byte_offset = page_bitmap::kBitsOffset + j / 8;
            if (byte_offset >= bitmap.size()) {
                break;
            }
            if ((bitmap.bytes()[byte_offset] >> (j % 8)) & 1u) {
                ids.push_back(first_id + j);
            }
        }
    }
    return ids;
}

}  // namespace sdf::parsing
