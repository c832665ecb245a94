#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "domain/page_storage.h"
#include "parsing/i_logical_page_resolver.h"
#include "parsing/page_format.h"

namespace sdf::parsing {

// layout: docs/FORMAT.md, section "The page map"
//
// Where the mapping pages are and what they hold.
//
// Header page (physical page 0):
//
//   offset 44   u32   physical page number of the Map A page
//
// Map A page (kind 0x10, own logical id 1):
//
//   offset 16 ...     packed 20-bit list, one entry per Map A slot m = 0, 1, 2, ... as far as
//                     the page reaches: the physical page number of a Map B page, 0 for none.
//                     Slot 0 covers logical ids 1027 .. 2553; slot 1 is never consulted; slot
//                     m >= 2 covers 2554 + 1527 * (m - 2) and the 1526 ids after it.
//
// Map B page (kind 0x20; the one of Map A slot 0 has own logical id 2):
//
//   offset 16 ...     packed 20-bit list of 1527 entries (the last in the word at 4080): entry
//                     i is the physical page of logical id base + i, 0 for none.
//
// Logical id 1 names the Map A page and 2 the slot-0 Map B page; 0 and 3 .. 1026 never map.
namespace page_map_layout {
inline constexpr std::uint64_t kHeaderPage = 0;

inline constexpr std::size_t kMapListOffset = 16;
// Map A must hold at least the word of slot 0.
inline constexpr std::size_t kMinMapASize = kMapListOffset + 8;

inline constexpr std::uint32_t kMapALogicalId = 1;
inline constexpr std::uint32_t kFirstMapBLogicalId = 2;

inline constexpr std::size_t kMapBEntryCount = 1527;
inline constexpr std::uint32_t kSlot0Base = 1027;
inline constexpr std::size_t kFirstRegularSlot = 2;
inline constexpr std::uint32_t kRegularSlotsBase = 2554;
}  // namespace page_map_layout

// A map entry that names a page past the end of the file: the file was cut short, or the entry
// is damaged. `what` says which entry, in words fit for an error message.
struct DanglingReference {
    std::string what;
    std::uint64_t page = 0;        // the physical page named
    std::uint64_t page_count = 0;  // pages the file has
    // Set instead for a map page that is there but fails its verification: the fault in words.
    std::string fault = {};
};

// The reference in words, as the error a strict resolver raises for it gives it.
std::string describe(const DanglingReference& reference);

// Maps logical page ids to physical page numbers. Mapping pages are read as they are needed:
// the header and the Map A page (with the Map B page of its slot 0, which vouches for it) on the
// first resolve, each further Map B page on the first resolve of an id it covers. So opening a
// file reads the map pages that lead to the catalog, not the whole map.
//
// A header, Map A slot or Map B entry that names a page past the end of the file raises
// InvalidSdfException naming it, when a resolve needs it. A resolver made with a handler (for
// reading what is left of a damaged file) hands the reference to it instead and treats it as
// unmapped; the handler may also throw. A Map A slot 0 past the end leaves such a resolver
// mapping nothing at all, since that Map B page is what vouches for the map.
//
// Every map page is verified before its entries are used (page_verification.h): its checksum and
// kind, and for Map A and the slot-0 Map B page their own ids. A map page that fails raises
// PageFaultException; a resolver with a handler hands it the fault instead and treats the ids it
// covers as unmapped (all of them when it is Map A or slot 0's Map B page).
class LogicalPageResolver : public ILogicalPageResolver {
public:
    using DanglingReferenceHandler = std::function<void(const DanglingReference&)>;

    explicit LogicalPageResolver(DanglingReferenceHandler on_dangling_reference = nullptr);
    LogicalPageResolver(const LogicalPageResolver&) = delete;
    LogicalPageResolver& operator=(const LogicalPageResolver&) = delete;

    std::optional<std::uint64_t> resolve(domain::IPageStorage& storage,
                                         std::uint32_t logical_id) override;

private:
    // What is known of one storage's map. Ids from 1027 on come in blocks of 1527, one per Map B
    // page (block 0 is Map A slot 0, block b >= 1 is slot b + 1). The map pages' bytes are kept
    // as first read and their entries read where they stand, as a resolve needs them: a file
    // opened to read a few tables reads a few entries of them.
    struct PageMap {
        const domain::IPageStorage* storage = nullptr;
        std::uint64_t page_count = 0;
        std::uint64_t map_a_page = 0;  // 0: the file maps nothing
        std::uint64_t first_map_b_page = 0;
        domain::ByteVector map_a;
        std::size_t map_a_slots = 0;  // Map A's entries, as far as its page reaches
        // The Map B page of each block met so far (no bytes for a block without one); nothing
        // for a block not met yet. Grows as far as the highest block met.
        std::vector<std::optional<domain::ByteVector>> blocks;
        // A resolver with a handler only: the map (Map A, or the header's pointer to it) is
        // lost, and every id is found from the pages' own ids; the blocks whose Map B page is
        // lost, likewise for their ids.
        bool lost_whole = false;
        std::vector<bool> lost_blocks;
        // The pages' own ids, from one read of every page, made on first need: the physical page
        // of each id, 0 for an id that two copies claim undecidably.
        std::optional<std::unordered_map<std::uint32_t, std::uint64_t>> scanned;
    };
    // The physical page of `logical_id` found from the pages' own ids (reads every page on the
    // first call). Caller holds the lock.
    std::optional<std::uint64_t> from_scan(domain::IPageStorage& storage, std::uint32_t logical_id);

    // Reads the header and Map A for `storage` unless its map is the current one. Caller holds
    // the lock.
    void ensure_map(domain::IPageStorage& storage);
    PageMap read_map_a(domain::IPageStorage& storage);
    // Map A's entry for `slot` (below map_a_slots), as stored.
    std::uint32_t map_a_slot(std::size_t slot) const;
    // The Map B page of block `block`, read on first need. Empty for a block without a Map B
    // page. Caller holds the lock.
    domain::ByteSpan block(domain::IPageStorage& storage, std::size_t block);
    // `page` when the file has it. A page number named by a map that is past the end of the
    // file raises, or tells the handler and gives nothing; `what()` names the reference in
    // words, made only then (a resolve checks a page for every row that spans pages).
    template <typename Describe>
    std::optional<std::uint64_t> checked(std::uint64_t page, std::uint64_t page_count,
                                         Describe&& what) const {
        if (page < page_count) {
            return page;
        }
        dangling(DanglingReference{what(), page, page_count});
        return std::nullopt;
    }
    // A reference past the end of the file: raises, or tells the handler.
    void dangling(const DanglingReference& reference) const;

    // A map page that fails its verification: raises PageFaultException, or tells the handler.
    void fail(const DanglingReference& reference, std::uint64_t page) const;
    // Whether the checksum of a map page holds; when not, fail() and no.
    bool checksum_holds(const PageView& page, std::uint64_t physical, std::uint32_t logical_id,
                        const std::string& what) const;

    DanglingReferenceHandler on_dangling_reference_;
    std::mutex map_mutex_;
    PageMap map_;
};

}  // namespace sdf::parsing
