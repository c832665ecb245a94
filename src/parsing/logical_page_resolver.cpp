#include "parsing/logical_page_resolver.h"

#include <algorithm>

#include "domain/errors.h"
#include "domain/header_page.h"
#include "parsing/page_format.h"
#include "parsing/page_verification.h"

namespace sdf::parsing {

namespace {
using namespace page_map_layout;

constexpr const char* kInvalidMapA =
    "header page Map A pointer does not reference a valid Map A page";
constexpr const char* kInvalidMapB = "Map A slot 0 does not reference a valid Map B page";

// The own-id word at offset 4 must lie inside the page before the id can be compared.
constexpr std::size_t kMinMapPageSize = page_layout::kOwnIdOffset + 4;
constexpr std::size_t kMinHeaderSize = domain::header_layout::kMapAPointerOffset + 4;

bool is_map_page(const PageView& page, std::uint8_t kind, std::uint32_t own_id) {
    return page.size() >= kMinMapPageSize && page.kind() == kind && page.own_logical_id() == own_id;
}

// The Map A slot whose Map B page covers block b.
constexpr std::size_t slot_of_block(std::size_t block) {
    return block == 0 ? 0 : block + kFirstRegularSlot - 1;
}

}  // namespace

std::string describe(const DanglingReference& reference) {
    if (!reference.fault.empty()) {
        return reference.fault;
    }
    return reference.what + " names page " + std::to_string(reference.page) +
           ", past the end of the file (" + std::to_string(reference.page_count) +
           " pages); the file is truncated or damaged";
}

LogicalPageResolver::LogicalPageResolver(DanglingReferenceHandler on_dangling_reference)
    : on_dangling_reference_(std::move(on_dangling_reference)) {}

void LogicalPageResolver::dangling(const DanglingReference& reference) const {
    if (!on_dangling_reference_) {
        throw domain::InvalidSdfException(describe(reference));
    }
    on_dangling_reference_(reference);
}

std::optional<std::uint64_t> LogicalPageResolver::resolve(domain::IPageStorage& storage,
                                                          std::uint32_t logical_id) {
    const std::lock_guard lock(map_mutex_);
    ensure_map(storage);
    if (map_.map_a_page == 0) {
        return map_.lost_whole ? from_scan(storage, logical_id) : std::nullopt;
    }
    if (logical_id == kMapALogicalId) {
        return map_.map_a_page;
    }
    if (logical_id == kFirstMapBLogicalId) {
        return map_.first_map_b_page;
    }
    if (logical_id < kSlot0Base) {
        return std::nullopt;  // ids 0 and 3 .. 1026 never map
    }
    const std::size_t index = (logical_id - kSlot0Base) / kMapBEntryCount;
    const domain::ByteSpan map_b = block(storage, index);
    if (map_b.empty() && index < map_.lost_blocks.size() && map_.lost_blocks[index]) {
        return from_scan(storage, logical_id);
    }
    // An entry past the end of a short page is no entry (nor is any of a block without a page).
    // Physical page 0 is the header: no logical id maps to it, so 0 marks an unmapped id.
    const std::size_t entry = (logical_id - kSlot0Base) % kMapBEntryCount;
    const std::uint32_t physical = packed_word_end(kMapListOffset, entry) <= map_b.size()
                                       ? read_packed_entry(map_b, kMapListOffset, entry)
                                       : 0;
    if (physical == 0) {
        return std::nullopt;
    }
    return checked(physical, map_.page_count, [&] {
        return "the page map entry of logical page " + std::to_string(logical_id);
    });
}

void LogicalPageResolver::ensure_map(domain::IPageStorage& storage) {
    if (map_.storage == &storage) {
        return;
    }
    // Read aside, so that a failed read leaves the resolver as it was.
    if (!on_dangling_reference_) {
        PageMap read = read_map_a(storage);
        map_ = std::move(read);
        return;
    }
    // Reading what is left of a damaged file: a map that cannot be read is rebuilt from the
    // pages' own ids, which every page reached through the map carries.
    PageMap read;
    try {
        read = read_map_a(storage);
    } catch (const domain::InvalidSdfException& error) {
        on_dangling_reference_(DanglingReference{.what = "the page map",
                                                 .page = 0,
                                                 .page_count = storage.page_count(),
                                                 .fault = error.what()});
        read = PageMap{};
        read.storage = &storage;
        read.page_count = storage.page_count();
    }
    read.lost_whole = read.map_a_page == 0 && read.page_count > 1;
    map_ = std::move(read);
}

std::optional<std::uint64_t> LogicalPageResolver::from_scan(domain::IPageStorage& storage,
                                                            std::uint32_t logical_id) {
    if (!map_.scanned) {
        // Of several pages claiming one id (older copies the engine leaves behind), the one of
        // the highest write sequence is live; two of the same sequence cannot be told apart, and
        // neither is taken. A page whose checksum fails, and a free or zeroed page, claims
        // nothing.
        struct Claim {
            std::uint64_t physical = 0;
            std::uint64_t sequence = 0;
            std::uint64_t rival = 0;  // a page of the same sequence, when there is one
        };
        std::unordered_map<std::uint32_t, Claim> claims;
        for (std::uint64_t number = 1; number < map_.page_count; ++number) {
            const PageView page(storage.read_page(number));
            if (!page.checksum_ok() || page.kind() == 0 || page.own_logical_id() == 0) {
                continue;
            }
            const std::uint64_t sequence = page.write_sequence();
            const auto [claim, added] =
                claims.try_emplace(page.own_logical_id(), Claim{number, sequence, 0});
            if (added) {
                continue;
            }
            if (sequence > claim->second.sequence) {
                claim->second = Claim{number, sequence, 0};
            } else if (sequence == claim->second.sequence) {
                claim->second.rival = number;
            }
        }
        std::unordered_map<std::uint32_t, std::uint64_t> scanned;
        scanned.reserve(claims.size());
        for (const auto& [id, claim] : claims) {
            if (claim.rival != 0) {
                on_dangling_reference_(DanglingReference{
                    .what = "logical page " + std::to_string(id),
                    .page = claim.physical,
                    .page_count = map_.page_count,
                    .fault = "logical page " + std::to_string(id) + ": pages " +
                             std::to_string(claim.physical) + " and " +
                             std::to_string(claim.rival) +
                             " claim it with the same write sequence; neither is taken"});
                scanned.emplace(id, 0);
            } else {
                scanned.emplace(id, claim.physical);
            }
        }
        on_dangling_reference_(DanglingReference{
            .what = "the page map",
            .page = 0,
            .page_count = map_.page_count,
            .fault = "the page map was rebuilt where it is lost from the own ids of " +
                     std::to_string(claims.size()) + " pages"});
        map_.scanned = std::move(scanned);
    }
    const auto found = map_.scanned->find(logical_id);
    if (found == map_.scanned->end() || found->second == 0) {
        return std::nullopt;
    }
    return found->second;
}

LogicalPageResolver::PageMap LogicalPageResolver::read_map_a(domain::IPageStorage& storage) {
    PageMap map;
    map.storage = &storage;
    map.page_count = storage.page_count();
    if (map.page_count == 0) {
        return map;
    }
    const domain::PageHandle header = storage.read_page(kHeaderPage);
    if (header.size() < kMinHeaderSize) {
        return map;
    }
    const std::optional<std::uint64_t> map_a_page =
        checked(domain::map_a_pointer(header.bytes()), map.page_count,
                [] { return std::string("the header's Map A pointer"); });
    if (!map_a_page) {
        return map;
    }
    const PageView map_a(storage.read_page(*map_a_page));
    if (!checksum_holds(map_a, *map_a_page, kMapALogicalId, "Map A")) {
        return map;
    }
    if (!is_map_page(map_a, page_kind::kMapA, kMapALogicalId)) {
        throw domain::InvalidSdfException(kInvalidMapA);
    }
    if (map_a.size() < kMinMapASize) {
        throw domain::InvalidSdfException(kInvalidMapB);
    }
    // Slot 0's Map B page vouches for the map: its kind and id are checked here, at once. A
    // file cut before it is as damaged as one whose slot 0 names another kind of page.
    const std::uint64_t first_map_b = read_packed_entry(map_a, kMapListOffset, 0);
    if (first_map_b == 0) {
        throw domain::InvalidSdfException(kInvalidMapB);
    }
    if (!checked(first_map_b, map.page_count, [] { return std::string("Map A slot 0"); })) {
        return map;
    }
    const PageView first_map_b_page(storage.read_page(first_map_b));
    if (!checksum_holds(first_map_b_page, first_map_b, kFirstMapBLogicalId, "Map A slot 0")) {
        return map;
    }
    if (!is_map_page(first_map_b_page, page_kind::kMapB, kFirstMapBLogicalId)) {
        throw domain::InvalidSdfException(kInvalidMapB);
    }
    map.map_a_slots = (map_a.size() - kMapListOffset) / kPackedWordSize * kPackedEntriesPerWord;
    map.map_a_page = *map_a_page;
    map.first_map_b_page = first_map_b;
    map.map_a.assign(map_a.bytes().begin(), map_a.bytes().end());
    // Block 0 is slot 0's page, in hand already.
    map.blocks.emplace_back(std::in_place, first_map_b_page.bytes().begin(),
                            first_map_b_page.bytes().end());
    return map;
}

void LogicalPageResolver::fail(const DanglingReference& reference, std::uint64_t page) const {
    if (!on_dangling_reference_) {
        throw domain::PageFaultException(describe(reference), page);
    }
    on_dangling_reference_(reference);
}

bool LogicalPageResolver::checksum_holds(const PageView& page, std::uint64_t physical,
                                         std::uint32_t logical_id, const std::string& what) const {
    if (page.checksum_ok()) {
        return true;
    }
    fail(DanglingReference{.what = what,
                           .page = physical,
                           .page_count = 0,
                           .fault = describe_page(physical, logical_id, "the page map") + ": " +
                                    *page_fault(page, expect_page(page.kind()))},
         physical);
    return false;
}

std::uint32_t LogicalPageResolver::map_a_slot(std::size_t slot) const {
    return read_packed_entry(map_.map_a, kMapListOffset, slot);
}

domain::ByteSpan LogicalPageResolver::block(domain::IPageStorage& storage, std::size_t index) {
    // Slot 1 covers no block.
    const std::size_t block_count = std::max<std::size_t>(map_.map_a_slots, 2) - 1;
    if (index >= block_count) {
        return {};
    }
    if (index >= map_.blocks.size()) {
        map_.blocks.resize(index + 1);
    }
    if (const std::optional<domain::ByteVector>& known = map_.blocks[index]) {
        return *known;
    }
    const std::size_t slot = slot_of_block(index);
    const std::uint32_t map_b = map_a_slot(slot);
    // Each Map B page covers the ids of one slot. A page named by an earlier slot too is a
    // damaged Map A, and taking it again would let a file of a few pages map millions of ids
    // (1527 per slot) onto the same physical pages; so a page serves the first slot naming it.
    bool named_before = slot != 0 && map_b == map_a_slot(0);
    for (std::size_t earlier = kFirstRegularSlot; earlier < slot && !named_before; ++earlier) {
        named_before = map_a_slot(earlier) == map_b;
    }
    // Read aside, so that a failed read leaves the block to be read again.
    domain::ByteVector bytes;
    // A resolver with a handler finds the ids of a block whose Map B page is lost from the
    // pages' own ids.
    const auto mark_lost = [&] {
        if (on_dangling_reference_) {
            if (map_.lost_blocks.size() <= index) {
                map_.lost_blocks.resize(index + 1, false);
            }
            map_.lost_blocks[index] = true;
        }
    };
    if (map_b != 0 && !named_before) {
        const auto physical = checked(map_b, map_.page_count, [&] {
            return "Map A slot " + std::to_string(slot) + " (Map B page)";
        });
        if (!physical) {
            mark_lost();
        } else {
            // Only slot 0's Map B page is vouched for by its kind and id; the others are taken
            // as they come.
            const PageView page(storage.read_page(*physical));
            if (const auto fault = page_fault(page, expect_page(page_kind::kMapB))) {
                fail(DanglingReference{.what = "Map A slot " + std::to_string(slot),
                                       .page = *physical,
                                       .page_count = map_.page_count,
                                       .fault = describe_page(*physical, std::nullopt,
                                                              "the page map (Map A slot " +
                                                                  std::to_string(slot) + ")") +
                                                ": " + *fault},
                     *physical);
                mark_lost();
            } else {
                bytes.assign(page.bytes().begin(), page.bytes().end());
            }
        }
    }
    return map_.blocks[index].emplace(std::move(bytes));
}

}  // namespace sdf::parsing
