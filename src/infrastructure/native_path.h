#pragma once

#include <filesystem>
#include <string>

namespace sdf::infrastructure {

// A path as the reader receives it (UTF-8 text from Python) in the form the platform's file
// functions take. On Windows a narrow path would be read in the ANSI code page, so the text is
// widened from UTF-8; elsewhere a path is bytes and stays as it is.
std::filesystem::path native_path(const std::string& utf8_path);

}  // namespace sdf::infrastructure
