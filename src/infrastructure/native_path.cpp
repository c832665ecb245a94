/*
 * Builds a filesystem path from text, decoding UTF-8 on Windows and passing the bytes through
 * elsewhere.
 */
#include "infrastructure/native_path.h"

namespace sdf::infrastructure {

std::filesystem::path native_path(const std::string& utf8_path) {
#ifdef _WIN32
    return std::filesystem::path(std::u8string(utf8_path.begin(), utf8_path.end()));
#else
    return std::filesystem::path(utf8_path);
#endif
}

}  // namespace sdf::infrastructure
