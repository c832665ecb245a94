#include "domain/errors.h"

namespace sdf::domain {

namespace {
constexpr const char* kInvalidSdfPrefix = "invalid .sdf structure: ";
constexpr const char* kPasswordVerificationFailed = "password verification failed";
constexpr const char* kUnsupportedModePrefix = "unsupported .sdf encryption mode: ";
}  // namespace

InvalidSdfException::InvalidSdfException(const std::string& detail)
    : std::runtime_error(kInvalidSdfPrefix + detail) {}

InvalidPasswordException::InvalidPasswordException()
    : std::runtime_error(kPasswordVerificationFailed) {}

InvalidPasswordException::InvalidPasswordException(const std::string& message)
    : std::runtime_error(message) {}

UnsupportedEncryptionModeException::UnsupportedEncryptionModeException(std::uint32_t mode)
    : std::runtime_error(kUnsupportedModePrefix + std::to_string(mode)) {}

}  // namespace sdf::domain
