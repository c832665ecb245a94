/*
 * Pins the text that float64_text and float32_text give for chosen doubles and singles. Each test
 * walks a table of value and expected text, compares them exactly, and names the expected text
 * when a case fails.
 */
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
    // The pairs around the switch to an exponent matter most: 1e15 is still written out while 1e16
    // is not, and 0.0001 is while 0.00001 is not.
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
    // Widening to double first would show digits the single never held: 0.15f would print as
    // 0.15000000596046448.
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

}  // namespace
}  // namespace sdf::application
