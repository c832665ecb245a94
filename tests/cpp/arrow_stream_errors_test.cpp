// What an Arrow C stream's consumer is told of each kind of error.
#include <gtest/gtest.h>

#include <cerrno>
#include <exception>
#include <new>
#include <stdexcept>

#include "application/arrow_batch_walk.h"
#include "domain/errors.h"

namespace sdf::application {
namespace {

// Pins the mapping from exception type to errno code: input/output failures give EIO, exhausted
// memory ENOMEM, and the other kinds listed EINVAL. The short read carries ENOENT yet expects EIO,
// so the exception's own system code must not be passed through.
TEST(ArrowStreamErrors, EachKindOfErrorHasItsErrnoCode) {
    const struct {
        const char* name;
        // An exception_ptr lets unrelated exception types share one table without being thrown
        // here.
        std::exception_ptr error;
        int code;
    } cases[] = {
        {"a read the system refused",
         std::make_exception_ptr(domain::SdfIOException("failed to read page 3", EIO, "a.sdf")),
         EIO},
        {"a file that shrank",
         std::make_exception_ptr(domain::SdfIOException("short read", ENOENT, "a.sdf")), EIO},
        {"memory ran out", std::make_exception_ptr(std::bad_alloc()), ENOMEM},
        {"a damaged file", std::make_exception_ptr(domain::InvalidSdfException("row")), EINVAL},
        {"a damaged value",
         std::make_exception_ptr(domain::DamagedValueException("column c: datetime")), EINVAL},
        {"a closed database", std::make_exception_ptr(domain::DatabaseClosedException()), EINVAL},
        {"anything else", std::make_exception_ptr(std::runtime_error("other")), EINVAL},
    };
    for (const auto& c : cases) {
        // EXPECT rather than ASSERT, so one wrong code doesn't hide the cases after it.
        EXPECT_EQ(arrow_error_code(c.error), c.code) << c.name;
    }
}

}  // namespace
}  // namespace sdf::application
