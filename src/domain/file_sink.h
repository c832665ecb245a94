#pragma once

#include "domain/bytes.h"

namespace sdf::domain {

// A new file written front to back. Nothing appears under the file's name until commit(); a
// sink destroyed without commit() leaves no trace of itself.
class IFileSink {
public:
    virtual ~IFileSink() = default;
    // Throws std::runtime_error when the bytes cannot be written.
    virtual void write(ByteSpan bytes) = 0;
    // Makes the written bytes the file's content, replacing any file of that name.
    virtual void commit() = 0;
};

}  // namespace sdf::domain
