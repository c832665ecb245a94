#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace sdf::infrastructure {

// A file opened read-only for reads at given offsets, which may run from several threads at
// once (POSIX pread; on Windows ReadFile with the offset in an OVERLAPPED). The path is the
// file system's byte string as it is (on Windows: UTF-8, turned into UTF-16 for the call).
class RandomAccessFile {
public:
    // Throws domain::SdfIOException "cannot open file: <path>" or "cannot determine file size:
    // <path>", with the system's error number.
    explicit RandomAccessFile(const std::string& path);
    ~RandomAccessFile();

    RandomAccessFile(const RandomAccessFile&) = delete;
    RandomAccessFile& operator=(const RandomAccessFile&) = delete;
    // Takes the file over; `other` is left closed.
    RandomAccessFile(RandomAccessFile&& other) noexcept;

    // File size in bytes when it was opened.
    std::uint64_t size() const { return size_; }
    // The path it was opened with.
    const std::string& path() const { return path_; }
    // Fills `out` from byte `offset`. Throws domain::SdfIOException when fewer bytes are there
    // (the file shrank) or the read fails. Not to be called once close() has begun.
    void read_at(std::uint64_t offset, std::span<std::uint8_t> out) const;
    // Fills `parts` in turn from the bytes that follow one another from `offset` on: one read
    // call for them all where the system has a scattering read. Throws as read_at does.
    void read_scattered_at(std::uint64_t offset,
                           std::span<const std::span<std::uint8_t>> parts) const;
    // Releases the file handle; harmless when already closed.
    void close();

private:
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int descriptor_ = -1;
#endif
    std::uint64_t size_ = 0;
    std::string path_;
};

}  // namespace sdf::infrastructure
