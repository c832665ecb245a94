#pragma once

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

namespace sdf::domain {

// The file's structure is damaged or not an .sdf file. Every message starts with the same prefix
// so that callers can tell structural failures apart from I/O failures.
class InvalidSdfException : public std::runtime_error {
public:
    explicit InvalidSdfException(const std::string& detail);
    // What is wrong, without the prefix that what() puts before it: for an error that adds
    // where it happened.
    const std::string& detail() const { return detail_; }
    // The same error, of the same type, with `context` (where it was met) after its detail.
    virtual std::exception_ptr with_context(const std::string& context) const;

private:
    std::string detail_;
};

// The file is not a database of this format at all (another kind of file, or bytes that
// happen to fill whole pages), as opposed to a database that is damaged.
class NotAnSdfException : public InvalidSdfException {
public:
    explicit NotAnSdfException(const std::string& detail);

    std::exception_ptr with_context(const std::string& context) const override;
};

// One value of a row whose stored form is damaged: outside its type's range (a datetime past
// 9999-12-31) or placed by variable-data offsets that do not add up. The rest of the row may be
// sound, so a reader that keeps what it can (a salvage) takes it apart from the others.
class DamagedValueException : public InvalidSdfException {
public:
    explicit DamagedValueException(const std::string& detail);

    std::exception_ptr with_context(const std::string& context) const override;
};

// A page that is not what its reader expects: its checksum fails, or its kind, its own logical id
// or its owner is another. Carries the physical page, so that a report can say where the damage
// lies and a walk can step past the page.
class PageFaultException : public InvalidSdfException {
public:
    PageFaultException(const std::string& detail, std::uint64_t page);
    std::uint64_t page() const { return page_; }

    std::exception_ptr with_context(const std::string& context) const override;

private:
    std::uint64_t page_;
};

// Reading the file failed: it could not be opened or sized, the system refused a read, or the
// file is shorter than when it was opened (it shrank under the reader). The file's bytes say
// nothing here; compare InvalidSdfException, which is about what the bytes say. Carries the
// system's error number (EIO when the system gave none, as at an unexpected end of file) and
// the path, so that Python raises it as an OSError with errno and filename.
class SdfIOException : public std::runtime_error {
public:
    SdfIOException(const std::string& message, int error_number, std::string path);
    int error_number() const { return error_number_; }
    const std::string& path() const { return path_; }

private:
    int error_number_;
    std::string path_;
};

// The password does not open the file, or a password is needed and none was given.
class InvalidPasswordException : public std::runtime_error {
public:
    InvalidPasswordException();
    explicit InvalidPasswordException(const std::string& message);
};

// The file is encrypted and was opened without a password.
class PasswordRequiredException : public InvalidPasswordException {
public:
    PasswordRequiredException();
};

// A password longer than any the format can hold: it can open no file.
class PasswordTooLongException : public std::invalid_argument {
public:
    PasswordTooLongException();
};

// A table name that the catalog does not hold; `close_name`, when not empty, is a table whose
// name differs from it only in letter case, given as a hint ("... (did you mean Orders?)").
class NoSuchTableException : public std::out_of_range {
public:
    explicit NoSuchTableException(const std::string& table_name,
                                  const std::string& close_name = {});
};

// Key material was asked for an encryption mode that has none (NONE, or an unknown number).
class UnsupportedEncryptionModeException : public std::runtime_error {
public:
    explicit UnsupportedEncryptionModeException(std::uint32_t mode);
};

// The database (or the long value or walk made from it) was used after close().
class DatabaseClosedException : public std::runtime_error {
public:
    DatabaseClosedException();
};

}  // namespace sdf::domain
