#include "infrastructure/header_probe.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

#include "domain/errors.h"
#include "domain/page_storage.h"
#include "infrastructure/native_path.h"

namespace sdf::infrastructure {

using domain::FormatVersion;

namespace {
constexpr const char* kShorterThanAPage = "file is smaller than one page, not a valid .sdf: ";
}  // namespace

domain::ByteVector read_header_page(const std::string& path) {
    errno = 0;
    std::ifstream file(native_path(path), std::ios::binary);
    if (!file) {
        // A stream promises no error number, but the C library's open leaves one; EIO when not.
        const int error_number = errno != 0 ? errno : EIO;
        throw domain::SdfIOException("cannot open file: " + path, error_number, path);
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
