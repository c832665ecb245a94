#include "domain/column_types.h"

#include <array>

namespace sdf::domain {

namespace {
using enum StorageClass;
using enum DeclaredSizes;

// Declared sizes of the long types: the largest value a column of the type may hold.
constexpr std::int32_t kNTextDeclaredSize = 536870911;   // 2^29 - 1 characters
constexpr std::int32_t kImageDeclaredSize = 1073741823;  // 2^30 - 1 bytes

// A fixed-width type whose width the catalog gives: a size of 0 stands for 1 byte (nchar,
// binary) or 4 bytes (a type the decoder does not know).
constexpr std::uint8_t kDefaultCharBinaryWidth = 1;
constexpr std::uint8_t kDefaultUnknownWidth = 4;

constexpr ColumnTypeInfo kUnknown = {"unknown", kFixed, kDefaultUnknownWidth, true, kNone, 0,
                                     {},        0};

// Indexed by type code; codes 2, 4 and 6 have no name and behave as unknown types.
// clang-format off
constexpr std::array<ColumnTypeInfo, 21> kTypes = {{
    /*  0 */ {"tinyint",          kFixed,    1,  false, kPrecision,         3,  {},  0},
    /*  1 */ {"smallint",         kFixed,    2,  false, kPrecision,         5,  {},  0},
    /*  2 */ kUnknown,
    /*  3 */ {"int",              kFixed,    4,  false, kPrecision,         10, {},  0},
    /*  4 */ kUnknown,
    /*  5 */ {"bigint",           kFixed,    8,  false, kPrecision,         19, {},  0},
    /*  6 */ kUnknown,
    /*  7 */ {"nchar",            kFixed,    kDefaultCharBinaryWidth, true, kCatalogCharacters, 0, {}, 0},
    /*  8 */ {"nvarchar",         kVariable, 0,  false, kCatalogCharacters, 0,  {},  0},
    /*  9 */ {"ntext",            kVariable, 0,  false, kLongValue,         0,  {},  kNTextDeclaredSize},
    /* 10 */ {"binary",           kFixed,    kDefaultCharBinaryWidth, true, kCatalogBytes, 0, {}, 0},
    /* 11 */ {"varbinary",        kVariable, 0,  false, kCatalogBytes,      0,  {},  0},
    /* 12 */ {"image",            kVariable, 0,  false, kLongValue,         0,  {},  kImageDeclaredSize},
    /* 13 */ {"datetime",         kFixed,    8,  false, kPrecision,         23, 3,   0},
    /* 14 */ {"uniqueidentifier", kFixed,    16, false, kNone,              0,  {},  0},
    /* 15 */ {"bit",              kBit,      0,  false, kPrecision,         1,  0,   0},
    /* 16 */ {"real",             kFixed,    4,  false, kPrecision,         24, {},  0},
    /* 17 */ {"float",            kFixed,    8,  false, kPrecision,         53, {},  0},
    /* 18 */ {"money",            kFixed,    8,  false, kPrecision,         19, 4,   0},
    /* 19 */ {"numeric",          kFixed,    19, false, kCatalogPrecision,  0,  {},  0},
    /* 20 */ {"rowversion",       kFixed,    8,  false, kNone,              0,  {},  0},
}};
// clang-format on
}  // namespace

const ColumnTypeInfo& column_type_info(std::uint16_t code) {
    return code < kTypes.size() ? kTypes[code] : kUnknown;
}

std::size_t fixed_width(std::uint16_t code, std::uint16_t catalog_size) {
    const ColumnTypeInfo& info = column_type_info(code);
    return info.width_from_catalog && catalog_size != 0 ? catalog_size : info.width;
}

bool is_named_column_type(std::uint16_t code) {
    return code < kTypes.size() && kTypes[code].name != kUnknown.name;
}

}  // namespace sdf::domain
