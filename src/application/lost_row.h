#pragma once

#include <cstdint>
#include <string>

#include "domain/bytes.h"

namespace sdf::application {

// A row that no table of a salvaged database can take: a row of a table whose column
// definitions are incomplete (decoding it with what is left would give wrong values), or a
// row on a data page whose owner is no table the catalog still names. Kept as its joined
// record bytes, where it was found and whose it was, so that nothing is lost and nothing is
// made up.
struct LostRow {
    std::string table;           // the owning table's name; empty when no record names it
    std::uint32_t owner_id = 0;  // the logical id of the owner's object root page
    std::uint64_t page = 0;      // physical page of the row's first fragment
    std::uint64_t slot = 0;
    domain::ByteVector record;  // the row's fragments joined, as a table walk joins them
};

}  // namespace sdf::application
