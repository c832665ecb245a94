#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace sdf::application {

// One thing an integrity check found wrong with a file. `kind` names the structure:
// "header_checksum", "page_list", "row", "row_count", "index", "constraint". `table` is empty
// for what belongs to no table; `page` is a physical page number and `slot` a slot of it, when
// the problem lies there.
struct IntegrityProblem {
    std::string kind;
    std::string table;
    std::optional<std::uint64_t> page;
    std::optional<std::uint64_t> slot;
    std::string message;
};

}  // namespace sdf::application
