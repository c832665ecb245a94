#include "parsing/logical_page_resolver.h"

#include <unordered_set>

#include "domain/errors.h"
#include "parsing/page_format.h"

namespace sdf::parsing {

namespace {
using namespace page_map_layout;

constexpr const char* kInvalidMapA =
    "header page Map A pointer does not reference a valid Map A page";
constexpr const char* kInvalidMapB = "Map A slot 0 does not reference a valid Map B page";

// The own-id word at offset 4 must lie inside the page before the id can be compared.
constexpr std::size_t kMinMapPageSize = page_layout::kOwnIdOffset + 4;

bool is_map_page(const PageView& page, std::uint8_t kind, std::uint32_t own_id) {
    return page.size() >= kMinMapPageSize && page.kind() == kind && page.own_logical_id() == own_id;
}

constexpr std::uint32_t slot_base(std::size_t slot) {
    return kRegularSlotsBase +
           static_cast<std::uint32_t>(kMapBEntryCount * (slot - kFirstRegularSlot));
}
}  // namespace

std::optional<std::uint64_t> LogicalPageResolver::resolve(domain::IPageStorage& storage,
                                                          std::uint32_t logical_id) {
    // The lookup stays under the lock as well: a resolve for another storage would replace the
    // map, and an uncontended lock costs far less than the block-table lookup it guards.
    std::lock_guard lock(map_mutex_);
    ensure_page_map(storage);
    return page_map_.find(logical_id);
}

void LogicalPageResolver::PageMap::set(std::uint32_t logical_id, std::uint64_t physical) {
    if (logical_id == kMapALogicalId) {
        map_a_page_ = physical;
        return;
    }
    if (logical_id == kFirstMapBLogicalId) {
        first_map_b_page_ = physical;
        return;
    }
    if (logical_id < kSlot0Base) {
        return;  // ids 0 and 3 .. 1026 never map
    }
    const std::size_t block = (logical_id - kSlot0Base) / kMapBEntryCount;
    if (block >= blocks_.size()) {
        blocks_.resize(block + 1);
    }
    if (!blocks_[block]) {
        blocks_[block] = std::make_unique<Block>();
        blocks_[block]->fill(0);
    }
    (*blocks_[block])[(logical_id - kSlot0Base) % kMapBEntryCount] =
        static_cast<std::uint32_t>(physical);
}

std::optional<std::uint64_t> LogicalPageResolver::PageMap::find(std::uint32_t logical_id) const {
    std::uint64_t physical = 0;
    if (logical_id == kMapALogicalId) {
        physical = map_a_page_;
    } else if (logical_id == kFirstMapBLogicalId) {
        physical = first_map_b_page_;
    } else if (logical_id >= kSlot0Base) {
        const std::size_t block = (logical_id - kSlot0Base) / kMapBEntryCount;
        if (block < blocks_.size() && blocks_[block]) {
            physical = (*blocks_[block])[(logical_id - kSlot0Base) % kMapBEntryCount];
        }
    }
    // Physical page 0 is the header: no logical id maps to it, so 0 marks an unmapped id.
    if (physical == 0) {
        return std::nullopt;
    }
    return physical;
}

void LogicalPageResolver::ensure_page_map(domain::IPageStorage& storage) {
    if (mapped_storage_ == &storage) {
        return;
    }
    // Built aside, so that a failed build leaves the resolver as it was.
    PageMap built = build_page_map(storage);
    page_map_ = std::move(built);
    mapped_storage_ = &storage;
}

LogicalPageResolver::PageMap LogicalPageResolver::build_page_map(domain::IPageStorage& storage) {
    PageMap map;
    const std::uint64_t count = storage.page_count();
    if (count == 0) {
        return map;
    }
    const domain::PageHandle header_page = storage.read_page(kHeaderPage);
    const domain::ByteSpan header = header_page.bytes();
    if (header.size() < kMinHeaderSize) {
        return map;
    }
    // A pointer past the file names no map at all: the file simply maps nothing.
    const std::uint64_t map_a_page = read_u32(header, kMapAPointerOffset);
    if (map_a_page >= count) {
        return map;
    }
    const PageView map_a(storage.read_page(map_a_page));
    if (!is_map_page(map_a, page_kind::kMapA, kMapALogicalId)) {
        throw domain::InvalidSdfException(kInvalidMapA);
    }
    map.set(kMapALogicalId, map_a_page);

    if (map_a.size() < kMinMapASize) {
        throw domain::InvalidSdfException(kInvalidMapB);
    }
    const std::uint64_t first_map_b = read_packed_entry(map_a, kMapListOffset, 0);
    if (first_map_b == 0 || first_map_b >= count) {
        throw domain::InvalidSdfException(kInvalidMapB);
    }
    const PageView first_map_b_page(storage.read_page(first_map_b));
    if (!is_map_page(first_map_b_page, page_kind::kMapB, kFirstMapBLogicalId)) {
        throw domain::InvalidSdfException(kInvalidMapB);
    }
    map.set(kFirstMapBLogicalId, first_map_b);
    load_map_b(first_map_b_page, kSlot0Base, count, map);

    // Each Map B page covers the ids of one slot. A page named by a second slot is a damaged
    // Map A, and taking it again would let a file of a few pages map millions of ids (1527 per
    // slot) onto the same physical pages; so a page serves the first slot that names it.
    std::unordered_set<std::uint64_t> loaded{first_map_b};
    for (std::size_t slot = kFirstRegularSlot;
         packed_word_end(kMapListOffset, slot) <= map_a.size(); ++slot) {
        const std::uint64_t map_b = read_packed_entry(map_a, kMapListOffset, slot);
        if (map_b != 0 && map_b < count && loaded.insert(map_b).second) {
            // Only slot 0's Map B page is vouched for by its kind and id; these are taken as
            // they come.
            load_map_b(PageView(storage.read_page(map_b)), slot_base(slot), count, map);
        }
    }
    return map;
}

void LogicalPageResolver::load_map_b(const PageView& map_b, std::uint32_t base,
                                     std::uint64_t page_count, PageMap& map) {
    for (std::size_t i = 0; i < kMapBEntryCount; ++i) {
        if (packed_word_end(kMapListOffset, i) > map_b.size()) {
            break;
        }
        const std::uint64_t physical = read_packed_entry(map_b, kMapListOffset, i);
        if (physical != 0 && physical < page_count) {
            map.set(base + static_cast<std::uint32_t>(i), physical);
        }
    }
}

}  // namespace sdf::parsing
