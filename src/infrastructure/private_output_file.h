#pragma once

#include <string>

#include "domain/file_sink.h"

namespace sdf::infrastructure {

// Writes a new file readable and writable by its owner only. The bytes go to a temporary file
// beside the target (same directory, so that the final rename stays on one file system), which
// commit() flushes and renames over the target; without commit() the temporary file is removed.
class PrivateOutputFile final : public domain::IFileSink {
public:
    // Every failure (here, in write() and in commit()) throws SdfIOException with the system's
    // error number and `path`: "cannot create file: <path>: <reason>" or "cannot write file: ...".
    explicit PrivateOutputFile(const std::string& path);
    ~PrivateOutputFile() override;

    PrivateOutputFile(const PrivateOutputFile&) = delete;
    PrivateOutputFile& operator=(const PrivateOutputFile&) = delete;

    void write(domain::ByteSpan bytes) override;
    void commit() override;

private:
    void close_handle();

    std::string target_;
    std::string temporary_;
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int descriptor_ = -1;
#endif
    bool committed_ = false;
};

}  // namespace sdf::infrastructure
