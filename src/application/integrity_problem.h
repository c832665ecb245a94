#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sdf::application {

// What an integrity check found wrong, by the structure it lies in.
enum class ProblemKind : std::uint8_t {
    kHeaderChecksum,       // the header page's checksum fails
    kPageList,             // a table's page list: a page twice, of another kind or owner, past the end
    kPageChecksum,         // a page of a table's list whose checksum fails
    kWrongPage,            // a page a table's walk reached that is not the table's
    kRow,                  // a row that cannot be joined or read
    kValue,                // a value of a row out of its type's range, or offsets that do not add up
    kRowCount,             // fewer rows than the table's root page stores
    kIndex,                // an index record that names a column the table lacks
    kConstraint,           // a key or constraint record that names what the file lacks
    kConstraintViolation,  // stored data that breaks its declaration (NULL in a NOT NULL column)
    kUnusedPageDamaged,    // a page whose checksum fails that no table reads
};

// How much a kind of problem weighs. A note changes no read of the file's content (the file is
// still sound, as `tamarack check` counts it); damage does.
enum class Severity : std::uint8_t {
    kNote,
    kDamage,
};

struct ProblemKindInfo {
    ProblemKind kind;
    std::string_view name;  // as Python shows it
    Severity severity;
};

// Every kind, in the order of the enumeration.
std::span<const ProblemKindInfo> problem_kinds();
const ProblemKindInfo& problem_kind_info(ProblemKind kind);

// One thing an integrity check found wrong with a file. `table` is empty for what belongs to no
// table; `page` is a physical page number and `slot` a slot of it, when the problem lies there.
struct IntegrityProblem {
    ProblemKind kind;
    std::string table;
    std::optional<std::uint64_t> page;
    std::optional<std::uint64_t> slot;
    std::string message;
};

}  // namespace sdf::application
