#include "infrastructure/private_output_file.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "domain/errors.h"

#include "infrastructure/native_path.h"
#include "infrastructure/os_file_api.h"

namespace sdf::infrastructure {

namespace {
constexpr const char* kCannotCreate = "cannot create file: ";
constexpr const char* kCannotWrite = "cannot write file: ";
// Bounds the retries when names are taken; any other error ends them at once.
constexpr int kNameAttempts = 100;

// A name beside `target` that no other writer in this process picks at the same moment.
std::string temporary_name(const std::string& target, int attempt) {
    static std::atomic<unsigned> counter{0};
    // The clock makes a clash with another process unlikely, the counter separates writers in this
    // one, and the exclusive create catches what remains. For target "a.db", a clock count of
    // 5000000042, counter 3 and attempt 0 give "a.db.tmp-7-3-0".
    const auto stamp = static_cast<unsigned long long>(
        std::chrono::steady_clock::now().time_since_epoch().count());
    return target + ".tmp-" + std::to_string(stamp % 1000000007ull) + "-" +
           std::to_string(counter.fetch_add(1)) + "-" + std::to_string(attempt);
}

// A write, flush or rename that the system refused: an I/O error with the system's reason and
// the target's path (the temporary file is an implementation detail the caller never names).
[[noreturn]] void throw_write_error(const char* what, const std::string& target, int error_number) {
    if (error_number == 0) {
        error_number = EIO;
    }
    throw domain::SdfIOException(what + target + ": " + std::strerror(error_number),
                                 error_number, target);
}

}  // namespace

#ifdef _WIN32

namespace {
// The errno value nearest to a Windows error code, for the OSError Python raises.
int errno_of_last_error() {
    switch (GetLastError()) {
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
            return EACCES;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return ENOENT;
        default:
            return EIO;
    }
}
}  // namespace

// New files inherit the directory's access list; the owner-only rule is POSIX permission bits.
PrivateOutputFile::PrivateOutputFile(const std::string& path) : target_(path) {
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        temporary_ = temporary_name(path, attempt);
        HANDLE handle = CreateFileW(native_path(temporary_).c_str(), GENERIC_WRITE, 0, nullptr,
                                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            handle_ = handle;
            return;
        }
        if (GetLastError() != ERROR_FILE_EXISTS) {
            throw_write_error(kCannotCreate, path, errno_of_last_error());
        }
    }
    throw_write_error(kCannotCreate, path, EEXIST);
}

void PrivateOutputFile::close_handle() {
    if (handle_ != nullptr) {
        CloseHandle(static_cast<HANDLE>(handle_));
        handle_ = nullptr;
    }
}

PrivateOutputFile::~PrivateOutputFile() {
    // The handle shares nothing, so the delete below would fail while it is open.
    close_handle();
    if (!committed_) {
        DeleteFileW(native_path(temporary_).c_str());
    }
}

void PrivateOutputFile::write(domain::ByteSpan bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const std::size_t left = bytes.size() - done;
        const DWORD wanted = static_cast<DWORD>(left > 0x40000000u ? 0x40000000u : left);
        DWORD written = 0;
        if (!WriteFile(static_cast<HANDLE>(handle_), bytes.data() + done, wanted, &written,
                       nullptr) ||
            written == 0) {
            throw_write_error(kCannotWrite, target_, errno_of_last_error());
        }
        done += written;
    }
}

void PrivateOutputFile::commit() {
    if (!FlushFileBuffers(static_cast<HANDLE>(handle_))) {
        throw_write_error(kCannotWrite, target_, errno_of_last_error());
    }
    close_handle();
    if (!MoveFileExW(native_path(temporary_).c_str(), native_path(target_).c_str(),
                     MOVEFILE_REPLACE_EXISTING)) {
        throw_write_error(kCannotWrite, target_, errno_of_last_error());
    }
    committed_ = true;
}

#else

PrivateOutputFile::PrivateOutputFile(const std::string& path) : target_(path) {
    int flags = O_WRONLY | O_CREAT | O_EXCL;
#ifdef O_CLOEXEC
    flags |= O_CLOEXEC;
#endif
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        temporary_ = temporary_name(path, attempt);
        const int descriptor = ::open(temporary_.c_str(), flags, S_IRUSR | S_IWUSR);
        if (descriptor >= 0) {
            // The mode given to open() passes through the umask, which can only take bits away;
            // set it outright so the copy is never readable by others.
            ::fchmod(descriptor, S_IRUSR | S_IWUSR);
            descriptor_ = descriptor;
            return;
        }
        if (errno != EEXIST) {
            throw_write_error(kCannotCreate, path, errno);
        }
    }
    throw_write_error(kCannotCreate, path, EEXIST);
}

void PrivateOutputFile::close_handle() {
    if (descriptor_ >= 0) {
        ::close(descriptor_);
        descriptor_ = -1;
    }
}

PrivateOutputFile::~PrivateOutputFile() {
    close_handle();
    if (!committed_) {
        ::unlink(temporary_.c_str());
    }
}

void PrivateOutputFile::write(domain::ByteSpan bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(descriptor_, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            // A write of nothing with no error: the device takes no more (a full disk).
            throw_write_error(kCannotWrite, target_, written < 0 ? errno : ENOSPC);
        }
        done += static_cast<std::size_t>(written);
    }
}

void PrivateOutputFile::commit() {
    if (::fsync(descriptor_) != 0) {
        throw_write_error(kCannotWrite, target_, errno);
    }
    const int closed = ::close(descriptor_);
    descriptor_ = -1;
    if (closed != 0 || std::rename(temporary_.c_str(), target_.c_str()) != 0) {
        throw_write_error(kCannotWrite, target_, errno);
    }
    committed_ = true;
}

#endif

}  // namespace sdf::infrastructure
