/*
 * Opens a file read-only, records its size once and fills caller buffers from given offsets. Each
 * read names its own offset, so concurrent reads do not depend on a shared file position. A read
 * either fills its whole buffer, over several system calls if need be, or throws SdfIOException
 * with an errno value. close() takes no lock, so the owner must keep it from running during a
 * read. The Windows and POSIX halves offer the same methods, but only POSIX reads several buffers
 * in one call.
 */
#include "infrastructure/random_access_file.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "domain/errors.h"

#include "infrastructure/native_path.h"
#include "infrastructure/os_file_api.h"

namespace sdf::infrastructure {

namespace {
constexpr const char* kCannotOpen = "cannot open file: ";
constexpr const char* kCannotSize = "cannot determine file size: ";
constexpr const char* kShortRead = "failed to read file at offset ";
}  // namespace

#ifdef _WIN32

namespace {
// The errno value nearest to a Windows error code, for the OSError Python raises.
int errno_of(DWORD code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        // The file exists but another opener's share mode keeps it out of reach, which comes
        // closest to denied access.
        case ERROR_SHARING_VIOLATION:
            return EACCES;
        default:
            return EIO;
    }
}
}  // namespace

RandomAccessFile::RandomAccessFile(const std::string& path) {
    const std::filesystem::path wide = native_path(path);
    // Sharing reads, writes and deletes lets other processes go on using, renaming or removing the
    // file while it is open here.
    HANDLE handle = CreateFileW(wide.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        throw domain::SdfIOException(kCannotOpen + path, errno_of(GetLastError()), path);
    }
    LARGE_INTEGER size;
    if (!GetFileSizeEx(handle, &size) || size.QuadPart < 0) {
        // Taken before CloseHandle(), which may replace the thread's last error.
        const int error_number = errno_of(GetLastError());
        CloseHandle(handle);
        throw domain::SdfIOException(kCannotSize + path, error_number, path);
    }
    handle_ = handle;
    size_ = static_cast<std::uint64_t>(size.QuadPart);
    path_ = path;
}

// Emptying the source's handle leaves one owner, so the file is not closed twice.
RandomAccessFile::RandomAccessFile(RandomAccessFile&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      size_(other.size_),
      path_(std::move(other.path_)) {}

RandomAccessFile::~RandomAccessFile() {
    close();
}

void RandomAccessFile::close() {
    // The destructor calls this again after an explicit close() and then finds nothing to do.
    if (handle_ != nullptr) {
        CloseHandle(static_cast<HANDLE>(handle_));
        handle_ = nullptr;
    }
}

void RandomAccessFile::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
    std::size_t done = 0;
    while (done < out.size()) {
        const std::uint64_t at = offset + done;
        // The handle was opened without FILE_FLAG_OVERLAPPED, so the call still blocks; the
        // structure only carries the offset, split into two halves. Offset 0x100001000 becomes
        // Offset 0x1000 and OffsetHigh 1.
        OVERLAPPED position{};
        position.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
        position.OffsetHigh = static_cast<DWORD>(at >> 32);
        const std::size_t left = out.size() - done;
        // ReadFile takes a 32-bit count, so one call asks for 1 GiB at most and the loop fetches
        // the rest.
        const DWORD wanted = static_cast<DWORD>(left > 0x40000000u ? 0x40000000u : left);
        DWORD got = 0;
        if (!ReadFile(static_cast<HANDLE>(handle_), out.data() + done, wanted, &got, &position) ||
            got == 0) {
            // Also reached at the end of the file. The message gives the start of the requested
            // range, not the point where reading stopped.
            throw domain::SdfIOException(kShortRead + std::to_string(offset), EIO, path_);
        }
        done += got;
    }
}

// ReadFileScatter takes only unbuffered, sector-aligned reads: one read per part instead.
void RandomAccessFile::read_scattered_at(std::uint64_t offset,
                                         std::span<const std::span<std::uint8_t>> parts) const {
    // Each part continues where the last one ended: two 4096-byte parts from offset 8192 are read
    // at 8192 and 12288.
    for (const std::span<std::uint8_t> part : parts) {
        read_at(offset, part);
        offset += part.size();
    }
}

#else

namespace {
// The system's error number for a failed call; EIO when it gave none (an end of file where the
// file had bytes when it was opened).
int error_number_or_eio(int error_number) {
    return error_number != 0 ? error_number : EIO;
}
}  // namespace

RandomAccessFile::RandomAccessFile(const std::string& path) {
    int flags = O_RDONLY;
#ifdef O_CLOEXEC
    // Keeps the descriptor from passing to a program started with exec.
    flags |= O_CLOEXEC;
#endif
    const int descriptor = ::open(path.c_str(), flags);
    if (descriptor < 0) {
        throw domain::SdfIOException(kCannotOpen + path, error_number_or_eio(errno), path);
    }
    struct stat status;
    if (::fstat(descriptor, &status) != 0 || status.st_size < 0) {
        // Saved before close(), which may overwrite errno.
        const int error_number = error_number_or_eio(errno);
        ::close(descriptor);
        throw domain::SdfIOException(kCannotSize + path, error_number, path);
    }
    // A directory opens read-only on POSIX; reading it would fail on every page.
    if (S_ISDIR(status.st_mode)) {
        ::close(descriptor);
        throw domain::SdfIOException(kCannotOpen + path, EISDIR, path);
    }
    descriptor_ = descriptor;
    // Measured once: if the file shrinks later, reads past its new end throw.
    size_ = static_cast<std::uint64_t>(status.st_size);
    path_ = path;
}

// The source is left with -1, so its destructor does not close the descriptor now owned here.
RandomAccessFile::RandomAccessFile(RandomAccessFile&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)),
      size_(other.size_),
      path_(std::move(other.path_)) {}

RandomAccessFile::~RandomAccessFile() {
    close();
}

void RandomAccessFile::close() {
    if (descriptor_ >= 0) {
        ::close(descriptor_);
        descriptor_ = -1;
    }
}

// pread() leaves the descriptor's file position alone, so several threads can read through it at
// once.
void RandomAccessFile::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t got = ::pread(descriptor_, out.data() + done, out.size() - done,
                                    static_cast<off_t>(offset + done));
        // A signal arrived before any byte was read; nothing has moved, so the same call is
        // repeated.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // Zero means the file ended before the buffer was full. errno is not set in that case, so
        // 0 is passed on and becomes EIO.
        if (got <= 0) {
            throw domain::SdfIOException(kShortRead + std::to_string(offset),
                                         error_number_or_eio(got < 0 ? errno : 0), path_);
        }
        done += static_cast<std::size_t>(got);
    }
}

// Fills the parts in order from one contiguous range of the file. Progress is kept as `next` and
// `filled`, so a call that returns early can be resumed in the middle of a part.
void RandomAccessFile::read_scattered_at(std::uint64_t offset,
                                         std::span<const std::span<std::uint8_t>> parts) const {
    // Parts go to the system this many at a time (far below any system's IOV_MAX).
    constexpr std::size_t kVectorsPerCall = 64;
    std::array<iovec, kVectorsPerCall> vectors;
    std::size_t next = 0;    // the first part not yet full
    std::size_t filled = 0;  // bytes of parts[next] already read
    std::uint64_t at = offset;
    while (true) {
        // Steps over empty parts at the front: a request made up of them alone would return 0 and
        // be taken for the end of the file.
        while (next < parts.size() && filled == parts[next].size()) {
            ++next;
            filled = 0;
        }
        if (next == parts.size()) {
            return;
        }
        std::size_t count = 0;
        // Gathers the parts still to fill, up to the array's size: 100 parts go out as 64, then
        // 36, when no read comes back short.
        for (std::size_t i = next; i < parts.size() && count < vectors.size(); ++i, ++count) {
            // Only the first gathered part can be partly full already.
            const std::size_t skip = i == next ? filled : 0;
            vectors[count].iov_base = parts[i].data() + skip;
            vectors[count].iov_len = parts[i].size() - skip;
        }
        const ssize_t got =
            ::preadv(descriptor_, vectors.data(), static_cast<int>(count), static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            throw domain::SdfIOException(kShortRead + std::to_string(offset),
                                         error_number_or_eio(got < 0 ? errno : 0), path_);
        }
        at += static_cast<std::uint64_t>(got);
        // Spreads the bytes received over the parts. With 4096-byte parts and 5000 bytes read, the
        // first part is full, `next` moves on and `filled` becomes 904, so the next call starts
        // 904 bytes into the second part.
        for (auto left = static_cast<std::size_t>(got); left > 0;) {
            const std::size_t taken = std::min(left, parts[next].size() - filled);
            filled += taken;
            left -= taken;
            // Passes empty parts as well as full ones, so `taken` is never zero while bytes are
            // left to assign.
            while (next < parts.size() && filled == parts[next].size()) {
                ++next;
                filled = 0;
            }
        }
    }
}

#endif

}  // namespace sdf::infrastructure
