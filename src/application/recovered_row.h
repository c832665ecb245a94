#pragma once

#include <cstdint>
#include <string>

#include "domain/row_values.h"

namespace sdf::application {

// A row found outside the live rows of its table: in a copy of a data page that the table's
// page list no longer names (an older version of the page), or in a slot of a live page whose
// entry was freed (a deleted row whose bytes were not yet written over).
struct RecoveredRow {
    enum class Source { kStalePage, kFreeSlot };

    std::string table;
    std::uint64_t page = 0;  // physical page number
    std::uint64_t slot = 0;
    Source source = Source::kStalePage;
    domain::DecodedRow row;
};

}  // namespace sdf::application
