#pragma once

#include <cstdint>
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

// The SQL name of a type code ("int", "nvarchar", ...), or "unknown" for a code without one.
// The view refers to static text and may be kept.
std::string_view column_type_name(std::uint16_t code);

// True for the codes that have a name above (0, 1, 3, 5 and 7 to 20).
bool is_named_column_type(std::uint16_t code);

}  // namespace sdf::domain
