#include "application/text_rows.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace sdf::application {
namespace {

// Python's repr() of the same doubles.
TEST(TextRows, DoublesPrintAsPythonReprPrintsThem) {
    const std::vector<std::pair<double, std::string>> cases = {
        {0.1 + 0.2, "0.30000000000000004"},
        {1.0, "1.0"},
        {-2.5, "-2.5"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1e16, "1e+16"},
        {1e15, "1000000000000000.0"},
        {123456.0, "123456.0"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {1.5e300, "1.5e+300"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {std::nan(""), "nan"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {12345.678, "12345.678"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(float64_text(value), text) << text;
    }
}

// tamarack.formats.float32_text of the same singles.
TEST(TextRows, RealsPrintTheShortestTextOfTheirSingle) {
    const std::vector<std::pair<float, std::string>> cases = {
        {0.15f, "0.15"},
        {1.0f, "1.0"},
        {-2.5f, "-2.5"},
        {1e20f, "1e+20"},
        {std::numeric_limits<float>::max(), "3.4028235e+38"},
        {std::numeric_limits<float>::denorm_min(), "1e-45"},
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {16777216.0f, "16777216.0"},
        {0.1f, "0.1"},
        {1.0f / 3.0f, "0.33333334"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(float32_text(value), text) << text;
    }
}

TEST(TextRows, DatetimesNumericsAndGuidsInTheirFixedForms) {
    domain::SqlDateTime first{0, 0};
    EXPECT_EQ(datetime_text(first), "1900-01-01T00:00:00.000");
    domain::SqlDateTime late{2958463, 25919999};  // 9999-12-31 23:59:59.997
    EXPECT_EQ(datetime_text(late), "9999-12-31T23:59:59.997");
    EXPECT_THROW(datetime_text(domain::SqlDateTime{2958464 + 366, 0}), std::invalid_argument);

    domain::SqlDecimal small;
    small.scale = 6;
    small.positive = false;
    small.magnitude[0] = 1;
    EXPECT_EQ(numeric_text(small), "-0.000001");
    domain::SqlDecimal zero;
    zero.scale = 2;
    EXPECT_EQ(numeric_text(zero), "0.00");
    zero.scale = 0;
    EXPECT_EQ(numeric_text(zero), "0");

    domain::SqlGuid guid;
    guid.bytes = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                  0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    EXPECT_EQ(guid_text(guid), "00112233-4455-6677-8899-aabbccddeeff");
}

}  // namespace
}  // namespace sdf::application
