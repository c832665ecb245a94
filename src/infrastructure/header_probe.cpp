#include "infrastructure/header_probe.h"

#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

#include "domain/coding.h"
#include "domain/errors.h"
#include "domain/page_storage.h"
#include "infrastructure/native_path.h"

namespace sdf::infrastructure {

using domain::FormatVersion;

using domain::header_layout::kEncryptionFieldOffset;
using domain::header_layout::kFormatVersionOffset;

namespace {
constexpr const char* kShorterThanAPage = "file is smaller than one page, not a valid .sdf: ";
}  // namespace

domain::ByteVector read_header_page(const std::string& path) {
    std::ifstream file(native_path(path), std::ios::binary);
    if (!file) {
        throw std::runtime_error("cannot open file: " + path);
    }
    domain::ByteVector header(domain::kPageSize, 0);
    file.read(reinterpret_cast<char*>(header.data()), static_cast<std::streamsize>(header.size()));
    if (static_cast<std::size_t>(file.gcount()) != header.size()) {
        throw domain::NotAnSdfException(kShorterThanAPage + path);
    }
    return header;
}

domain::ByteVector read_header_page(const RandomAccessFile& file, const std::string& path) {
    if (file.size() < domain::kPageSize) {
        throw domain::NotAnSdfException(kShorterThanAPage + path);
    }
    domain::ByteVector header(domain::kPageSize);
    file.read_at(0, header);
    return header;
}

FormatVersion read_format_version(domain::ByteSpan header) {
    switch (const std::uint32_t value = domain::read_u32(header, kFormatVersionOffset)) {
        case static_cast<std::uint32_t>(FormatVersion::SQLCE_30):
        case static_cast<std::uint32_t>(FormatVersion::SQLCE_35):
        case static_cast<std::uint32_t>(FormatVersion::SQLCE_35_SP2):
        case static_cast<std::uint32_t>(FormatVersion::SQLCE_40):
            return static_cast<FormatVersion>(value);
        default:
            return FormatVersion::UNKNOWN;
    }
}

void require_database_header(domain::ByteSpan header, const std::string& path) {
    if (read_format_version(header) == FormatVersion::UNKNOWN) {
        const std::uint32_t field = domain::read_u32(header, kFormatVersionOffset);
        throw domain::NotAnSdfException("not a SQL Server Compact database (format version field " +
                                        std::to_string(field) +
                                        " is none of 3004180, 3505053, 3505625, 4000000): " + path);
    }
}

std::uint32_t read_encryption_field(domain::ByteSpan header) {
    return domain::read_u32(header, kEncryptionFieldOffset);
}

FormatVersion get_format_version_from_file(const std::string& path) {
    return read_format_version(read_header_page(path));
}

domain::EncryptionMode get_encryption_mode_from_file(const std::string& path) {
    // A file that is no database has no encryption field to read: its bytes would be taken for
    // an encrypted file's.
    const domain::ByteVector header = read_header_page(path);
    require_database_header(header, path);
    return static_cast<domain::EncryptionMode>(read_encryption_field(header));
}

}  // namespace sdf::infrastructure
