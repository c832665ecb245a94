#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "domain/page_storage.h"
#include "parsing/i_logical_page_resolver.h"
#include "parsing/page_format.h"

namespace sdf::parsing {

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
inline constexpr std::size_t kMapAPointerOffset = 44;
inline constexpr std::size_t kMinHeaderSize = kMapAPointerOffset + 4;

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

inline constexpr std::size_t kMapBEntryCountForBlocks = page_map_layout::kMapBEntryCount;

// Maps logical page ids to physical page numbers. The mapping pages are read once, on the first
// resolve for a storage, into an in-memory map; later lookups read no page.
class LogicalPageResolver : public ILogicalPageResolver {
public:
    LogicalPageResolver() = default;
    LogicalPageResolver(const LogicalPageResolver&) = delete;
    LogicalPageResolver& operator=(const LogicalPageResolver&) = delete;

    std::optional<std::uint64_t> resolve(domain::IPageStorage& storage,
                                         std::uint32_t logical_id) override;

private:
    // Logical id -> physical page. Ids from 1027 on come in blocks of 1527, one per Map B page
    // (block 0 is Map A slot 0, block b >= 1 is slot b + 1), so the map is a table of blocks,
    // allocated as Map B pages are met: building it costs one write per entry, and a lookup is
    // two array accesses. Physical numbers from Map B entries are 20-bit values.
    class PageMap {
    public:
        void set(std::uint32_t logical_id, std::uint64_t physical);
        std::optional<std::uint64_t> find(std::uint32_t logical_id) const;

    private:
        using Block = std::array<std::uint32_t, kMapBEntryCountForBlocks>;
        std::uint64_t map_a_page_ = 0;        // logical id 1
        std::uint64_t first_map_b_page_ = 0;  // logical id 2
        std::vector<std::unique_ptr<Block>> blocks_;
    };

    // Builds the map for `storage` unless it is already the current one. Caller holds the lock.
    void ensure_page_map(domain::IPageStorage& storage);
    static PageMap build_page_map(domain::IPageStorage& storage);
    // Enters a Map B page's entries for logical ids base, base + 1, ...
    static void load_map_b(const PageView& map_b, std::uint32_t base, std::uint64_t page_count,
                           PageMap& map);

    std::mutex map_mutex_;
    domain::IPageStorage* mapped_storage_ = nullptr;  // not owned; null until the first build
    PageMap page_map_;
};

}  // namespace sdf::parsing
