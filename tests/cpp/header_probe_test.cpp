/*
 * Probes format version and encryption mode from the first page of a file, both on bytes in memory
 * and through temporary files. Headers are built zeroed with just those two fields set, and the
 * failure cases pin the exact error text.
 */
#include "infrastructure/header_probe.h"

#include <cstring>

#include <gtest/gtest.h>

#include "domain/coding.h"
#include "domain/errors.h"
#include "temp_file.h"

namespace sdf::infrastructure {
namespace {

using domain::EncryptionMode;
using domain::FormatVersion;
using test::TempFile;

// The size has to reach past both fields, since they are stored without a bounds check here.
std::vector<std::uint8_t> header_with(std::uint32_t version, std::uint32_t encryption,
                                      std::size_t size = 4096) {
    std::vector<std::uint8_t> bytes(size, 0);
    domain::store_le32(bytes.data() + domain::header_layout::kFormatVersionOffset, version);
    domain::store_le32(bytes.data() + domain::header_layout::kEncryptionFieldOffset, encryption);
    return bytes;
}

// A known version is matched exactly: 3505625 is a version, while its neighbour 3505626 is
// UNKNOWN, and so is 4000001 next to 4000000.
TEST(HeaderProbe, MapsFormatVersionsAtTheirBoundaries) {
    const struct {
        std::uint32_t stored;
        FormatVersion expected;
    } cases[] = {
        {0, FormatVersion::UNKNOWN},        {3004180, FormatVersion::SQLCE_30},
        {3505053, FormatVersion::SQLCE_35}, {3505625, FormatVersion::SQLCE_35_SP2},
        {3505626, FormatVersion::UNKNOWN},  {4000000, FormatVersion::SQLCE_40},
        {4000001, FormatVersion::UNKNOWN},
    };
    for (const auto& c : cases) {
        const auto header = header_with(c.stored, 0);
        EXPECT_EQ(read_format_version(header), c.expected) << c.stored;
    }
}

TEST(HeaderProbe, FileQueriesReadTheFieldsUnchanged) {
    const TempFile file(header_with(3505625, 9, 5000));  // the probe does not check the size
    EXPECT_EQ(get_format_version_from_file(file.path()), FormatVersion::SQLCE_35_SP2);
    // Compared as a number, so the 9 in the field has to come back as it is.
    EXPECT_EQ(static_cast<std::int32_t>(get_encryption_mode_from_file(file.path())), 9);
    const TempFile encrypted(header_with(4000000, 2));
    EXPECT_EQ(get_encryption_mode_from_file(encrypted.path()), EncryptionMode::AES128_SHA1);
}

TEST(HeaderProbe, RefusesShortAndMissingFiles) {
    // 4095 is one byte short of a page.
    for (const std::size_t size : {0, 4095}) {
        const TempFile file(std::vector<std::uint8_t>(size, 0));
        try {
            read_header_page(file.path());
            // FAIL records the failure and returns from the test, so the remaining cases are not
            // run.
            FAIL() << "accepted a file of " << size << " bytes";
        } catch (const domain::InvalidSdfException& e) {
            EXPECT_EQ(std::string(e.what()),
                      "invalid .sdf structure: file is smaller than one page, not a valid .sdf: " +
                          file.path());
        }
    }
    try {
        read_header_page("/nonexistent/file.sdf");
        FAIL() << "opened a missing file";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "cannot open file: /nonexistent/file.sdf");
    }
}

}  // namespace
}  // namespace sdf::infrastructure
