#include "domain/column_types.h"

#include <array>

namespace sdf::domain {

namespace {
// Indexed by type code; empty entries are codes without a name.
constexpr std::array<std::string_view, 21> kTypeNames = {
    "tinyint",    "smallint",  "",      "int",      "",
    "bigint",     "",          "nchar", "nvarchar", "ntext",
    "binary",     "varbinary", "image", "datetime", "uniqueidentifier",
    "bit",        "real",      "float", "money",    "numeric",
    "rowversion",
};
constexpr std::string_view kUnknownName = "unknown";
}  // namespace

bool is_named_column_type(std::uint16_t code) {
    return code < kTypeNames.size() && !kTypeNames[code].empty();
}

std::string_view column_type_name(std::uint16_t code) {
    return is_named_column_type(code) ? kTypeNames[code] : kUnknownName;
}

}  // namespace sdf::domain
