#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace sdf::domain {

// The file's structure is damaged or not an .sdf file. Every message starts with the same prefix
// so that callers can tell structural failures apart from I/O failures.
class InvalidSdfException : public std::runtime_error {
public:
    explicit InvalidSdfException(const std::string& detail);
};

// The password does not open the file, or a password is needed and none was given.
class InvalidPasswordException : public std::runtime_error {
public:
    InvalidPasswordException();
    explicit InvalidPasswordException(const std::string& message);
};

// Key material was asked for an encryption mode that has none (NONE, or an unknown number).
class UnsupportedEncryptionModeException : public std::runtime_error {
public:
    explicit UnsupportedEncryptionModeException(std::uint32_t mode);
};

}  // namespace sdf::domain
