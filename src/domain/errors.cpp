/*
 * Builds the message text of the library's exceptions from fixed prefixes and the details the
 * caller passes. Structural errors also keep their bare detail, so code further up can call
 * with_context to get a copy with more text appended. That copy comes back as an exception_ptr and
 * is not thrown here; the caller has to rethrow it.
 */
#include "domain/errors.h"

#include <utility>

namespace sdf::domain {

namespace {
constexpr const char* kInvalidSdfPrefix = "invalid .sdf structure: ";
constexpr const char* kPasswordVerificationFailed = "password verification failed";
constexpr const char* kUnsupportedModePrefix = "unsupported .sdf encryption mode: ";
constexpr const char* kPasswordRequired = "file is password-protected, password required";
constexpr const char* kPasswordTooLong = "password exceeds maximum supported length";
constexpr const char* kNoSuchTablePrefix = "no such table: ";
constexpr const char* kDatabaseClosed = "database is closed";
}  // namespace

// detail_ leaves out the prefix, so rebuilding from it adds the prefix once: "bad page" plus " in
// T" reads "invalid .sdf structure: bad page in T".
InvalidSdfException::InvalidSdfException(const std::string& detail)
    : std::runtime_error(kInvalidSdfPrefix + detail), detail_(detail) {}

std::exception_ptr InvalidSdfException::with_context(const std::string& context) const {
    return std::make_exception_ptr(InvalidSdfException(detail() + context));
}

NotAnSdfException::NotAnSdfException(const std::string& detail) : InvalidSdfException(detail) {}

DamagedValueException::DamagedValueException(const std::string& detail)
    : InvalidSdfException(detail) {}

// make_exception_ptr stores the static type it is given, so each subclass rebuilds itself here;
// the base version would yield a plain InvalidSdfException that handlers for the subclass miss.
std::exception_ptr DamagedValueException::with_context(const std::string& context) const {
    return std::make_exception_ptr(DamagedValueException(detail() + context));
}

PageFaultException::PageFaultException(const std::string& detail, std::uint64_t page)
    : InvalidSdfException(detail), page_(page) {}

// Carries page_ over, since the text alone would lose the page number.
std::exception_ptr PageFaultException::with_context(const std::string& context) const {
    return std::make_exception_ptr(PageFaultException(detail() + context, page_));
}

std::exception_ptr NotAnSdfException::with_context(const std::string& context) const {
    return std::make_exception_ptr(NotAnSdfException(detail() + context));
}

SdfIOException::SdfIOException(const std::string& message, int error_number, std::string path)
    : std::runtime_error(message), error_number_(error_number), path_(std::move(path)) {}

InvalidPasswordException::InvalidPasswordException()
    : std::runtime_error(kPasswordVerificationFailed) {}

InvalidPasswordException::InvalidPasswordException(const std::string& message)
    : std::runtime_error(message) {}

PasswordRequiredException::PasswordRequiredException()
    : InvalidPasswordException(kPasswordRequired) {}

// An invalid_argument is a logic_error, so handlers for InvalidPasswordException or
// std::runtime_error do not catch it.
PasswordTooLongException::PasswordTooLongException() : std::invalid_argument(kPasswordTooLong) {}

// An empty close_name drops the hint altogether.
NoSuchTableException::NoSuchTableException(const std::string& table_name,
                                           const std::string& close_name)
    : std::out_of_range(kNoSuchTablePrefix + table_name +
                        (close_name.empty() ? std::string()
                                            : " (did you mean " + close_name + "?)")) {}

UnsupportedEncryptionModeException::UnsupportedEncryptionModeException(std::uint32_t mode)
    : std::runtime_error(kUnsupportedModePrefix + std::to_string(mode)) {}

DatabaseClosedException::DatabaseClosedException() : std::runtime_error(kDatabaseClosed) {}

}  // namespace sdf::domain
