#include "parsing/page_format.h"

#include <algorithm>

namespace sdf::parsing {

std::uint8_t PageView::kind() const {
    return bytes_.size() > page_layout::kKindOffset
               ? static_cast<std::uint8_t>(bytes_[page_layout::kKindOffset] &
                                           page_layout::kKindMask)
               : 0;
}

bool PageView::is_data_page() const {
    return kind() == page_kind::kData;
}

std::uint8_t PageView::owner_tag() const {
    return bytes_.size() > data_page::kOwnerTagOffset ? bytes_[data_page::kOwnerTagOffset] : 0;
}

std::uint32_t PageView::owner_id() const {
    if (bytes_.size() < data_page::kOwnerWordOffset + 4) {
        return 0;
    }
    return read_u32(bytes_, data_page::kOwnerWordOffset) & data_page::kOwnerIdMask;
}

std::uint32_t PageView::own_logical_id() const {
    if (bytes_.size() < page_layout::kOwnIdOffset + 4) {
        return 0;
    }
    return read_u32(bytes_, page_layout::kOwnIdOffset) & page_layout::kOwnIdMask;
}

std::vector<PageSlot> PageView::parse_slots() const {
    return parse_directory(false);
}

std::vector<PageSlot> PageView::parse_freed_slots() const {
    return parse_directory(true);
}

std::size_t PageView::slot_count() const {
    using namespace data_page;
    // Pages from the storage are always whole; a shorter view has no usable directory.
    if (bytes_.size() < kLastSlotEntryOffset + kSlotEntrySize) {
        return 0;
    }
    return std::min<std::size_t>(read_u32(bytes_, kSlotCountOffset) & kSlotCountMask, kMaxSlots);
}

std::optional<PageSlot> PageView::slot(std::size_t i, bool freed) const {
    using namespace data_page;
    if (i >= slot_count()) {
        return std::nullopt;
    }
    const std::uint32_t entry = read_u32(bytes_, kLastSlotEntryOffset - kSlotEntrySize * i);
    if (((entry & kSlotFreeBit) != 0) != freed) {
        return std::nullopt;
    }
    const std::size_t size = (entry >> kSlotSizeShift) & kSlotSizeMask;
    if (size <= kLinkWordSize) {
        return std::nullopt;
    }
    const std::size_t start = kRecordAreaOffset + (entry & kSlotOffsetMask);
    if (start + size > bytes_.size()) {
        return std::nullopt;
    }
    const std::uint32_t link = read_u32(bytes_, start);
    return PageSlot{
        .slot_index = i,
        .payload_data = bytes_.data() + start + kLinkWordSize,
        .payload_size = size - kLinkWordSize,
        .starts_record = (entry & kSlotRecordStartBit) != 0,
        .has_continuation = link != 0,
        .continuation_page = link >> kLinkPageShift,
        .continuation_slot = link & kLinkSlotMask,
    };
}

std::vector<PageSlot> PageView::parse_directory(bool freed) const {
    std::vector<PageSlot> slots;
    const std::size_t count = slot_count();
    slots.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (const std::optional<PageSlot> found = slot(i, freed)) {
            slots.push_back(*found);
        }
    }
    return slots;
}

}  // namespace sdf::parsing
