#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace sdf::domain {

// Column type codes as the catalog stores them (SysColumnType). Codes 2, 4 and 6 and everything
// above 20 have no name; the catalog builder stores kUnknownType for them.
namespace column_type {
inline constexpr std::uint16_t kTinyInt = 0;
inline constexpr std::uint16_t kSmallInt = 1;
inline constexpr std::uint16_t kInt = 3;
inline constexpr std::uint16_t kBigInt = 5;
inline constexpr std::uint16_t kNChar = 7;
inline constexpr std::uint16_t kNVarChar = 8;
inline constexpr std::uint16_t kNText = 9;
inline constexpr std::uint16_t kBinary = 10;
inline constexpr std::uint16_t kVarBinary = 11;
inline constexpr std::uint16_t kImage = 12;
inline constexpr std::uint16_t kDateTime = 13;
inline constexpr std::uint16_t kUniqueIdentifier = 14;
inline constexpr std::uint16_t kBit = 15;
inline constexpr std::uint16_t kReal = 16;
inline constexpr std::uint16_t kFloat = 17;
inline constexpr std::uint16_t kMoney = 18;
inline constexpr std::uint16_t kNumeric = 19;
inline constexpr std::uint16_t kRowVersion = 20;
inline constexpr std::uint16_t kUnknownType = 0xFFFF;
}  // namespace column_type

// Where a column's value lies in a stored row: in the fixed part at a fixed width, as one bit of
// the bit-value bytes, or in the variable part through the offset array.
enum class StorageClass : std::uint8_t { kFixed, kBit, kVariable };

// Where the sizes shown to callers come from.
enum class DeclaredSizes : std::uint8_t {
    kNone,               // uniqueidentifier, rowversion and types without a name
    kPrecision,          // a fixed precision and scale of the type
    kCatalogPrecision,   // numeric: the precision and scale the catalog stores
    kCatalogCharacters,  // nchar, nvarchar: the catalog's byte size in UTF-16 units
    kCatalogBytes,       // binary, varbinary: the catalog's byte size
    kLongValue,          // ntext, image: the largest value the type may hold
};

// Everything the system knows about one column type code.
struct ColumnTypeInfo {
    std::string_view name;  // SQL name; "unknown" for a code without one
    StorageClass storage;
    // Bytes in the fixed part (fixed storage only). When `width_from_catalog` is set, the
    // catalog's column size is the width and `width` stands in for a size of 0.
    std::uint8_t width;
    bool width_from_catalog;
    DeclaredSizes declared;
    std::uint8_t precision;             // kPrecision only
    std::optional<std::uint8_t> scale;  // kPrecision only
    std::int32_t declared_size;         // kLongValue only
};

// The entry of a type code; codes without a name share the "unknown" entry.
const ColumnTypeInfo& column_type_info(std::uint16_t code);

// Bytes a fixed-storage column of this type and catalog size takes in the fixed part.
std::size_t fixed_width(std::uint16_t code, std::uint16_t catalog_size);

// True for the codes that have a name above (0, 1, 3, 5 and 7 to 20).
bool is_named_column_type(std::uint16_t code);

}  // namespace sdf::domain
