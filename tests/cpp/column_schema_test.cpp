/*
 * Checks, without opening a database, how type codes map to names, what texts the domain
 * exceptions carry, and how make_column_schema derives a column's declared size, precision and
 * scale. The schema test runs a table of raw definitions through that one call and compares each
 * derived field. An empty optional there means that the type has no such property, which is a
 * different result from zero.
 */
#include "application/column_schema.h"

#include <gtest/gtest.h>

#include "domain/column_types.h"
#include "domain/errors.h"

namespace sdf::application {
namespace {

using std::nullopt;
using Opt8 = std::optional<std::uint8_t>;
using Opt32 = std::optional<std::int32_t>;

TEST(ColumnTypeName, NamesKnownCodesAndCallsTheRestUnknown) {
    EXPECT_EQ(domain::column_type_info(20).name, "rowversion");
    EXPECT_EQ(domain::column_type_info(3).name, "int");
    EXPECT_EQ(domain::column_type_info(14).name, "uniqueidentifier");
    // The small codes are gaps among the known ones or lie just past the last, 20; 0xFFFF is the
    // largest value the code's type holds.
    for (const std::uint16_t code : {2, 4, 6, 21, 0xFFFF}) {
        EXPECT_EQ(domain::column_type_info(code).name, "unknown") << code;
    }
}

TEST(DomainErrors, CarryTheirFixedTexts) {
    EXPECT_STREQ(domain::InvalidSdfException("abc").what(), "invalid .sdf structure: abc");
    EXPECT_STREQ(domain::InvalidPasswordException().what(), "password verification failed");
    // A given text replaces the default whole, with no prefix put before it.
    EXPECT_STREQ(
        domain::InvalidPasswordException("file is password-protected, password required").what(),
        "file is password-protected, password required");
    EXPECT_STREQ(domain::UnsupportedEncryptionModeException(0).what(),
                 "unsupported .sdf encryption mode: 0");
    // The largest 32-bit unsigned value would print as -1 if the mode were formatted as signed.
    EXPECT_STREQ(domain::UnsupportedEncryptionModeException(4294967295u).what(),
                 "unsupported .sdf encryption mode: 4294967295");
}

TEST(ColumnSchema, DerivesSizesByType) {
    const struct {
        std::uint16_t type;
        std::uint16_t size;
        std::uint8_t precision;
        std::uint8_t scale;
        const char* name;
        // Counted in characters for the n-types, at two bytes each: nvarchar's 200 bytes give 100,
        // and nchar's single byte rounds down to 0. For binary and varbinary it is the byte size
        // itself.
        Opt32 declared;
        Opt8 expected_precision;
        Opt8 expected_scale;
    } cases[] = {
        {0, 1, 0, 0, "tinyint", nullopt, 3, nullopt},
        {1, 2, 0, 0, "smallint", nullopt, 5, nullopt},
        {3, 4, 0, 0, "int", nullopt, 10, nullopt},
        {5, 8, 0, 0, "bigint", nullopt, 19, nullopt},
        {7, 1, 0, 0, "nchar", 0, nullopt, nullopt},
        {8, 200, 0, 0, "nvarchar", 100, nullopt, nullopt},
        {9, 0, 0, 0, "ntext", 536870911, nullopt, nullopt},
        {10, 16, 0, 0, "binary", 16, nullopt, nullopt},
        {11, 8000, 0, 0, "varbinary", 8000, nullopt, nullopt},
        {12, 0, 0, 0, "image", 1073741823, nullopt, nullopt},
        {13, 8, 0, 0, "datetime", nullopt, 23, 3},
        {14, 16, 0, 0, "uniqueidentifier", nullopt, nullopt, nullopt},
        {15, 1, 0, 0, "bit", nullopt, 1, 0},
        {16, 4, 0, 0, "real", nullopt, 24, nullopt},
        {17, 8, 0, 0, "float", nullopt, 53, nullopt},
        {18, 8, 0, 0, "money", nullopt, 19, 4},
        {19, 19, 18, 2, "numeric", nullopt, 18, 2},
        {20, 8, 0, 0, "rowversion", nullopt, nullopt, nullopt},
        {0xFFFF, 4, 7, 7, "unknown", nullopt, nullopt, nullopt},
    };
    for (const auto& c : cases) {
        // The 9 here differs from the 3 passed below, so the ordinal check fails if the schema
        // takes its ordinal from the definition.
        const parsing::ColumnDefinition column{"c", 9, c.type, c.size, c.precision, c.scale};
        const ColumnSchema schema = make_column_schema(column, 3);
        EXPECT_EQ(schema.ordinal, 3);
        EXPECT_EQ(schema.type_name, c.name);
        EXPECT_EQ(schema.declared_size, c.declared) << c.name;
        EXPECT_EQ(schema.precision, c.expected_precision) << c.name;
        EXPECT_EQ(schema.scale, c.expected_scale) << c.name;
    }
}

}  // namespace
}  // namespace sdf::application
