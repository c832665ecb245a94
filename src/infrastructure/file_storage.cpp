#include "infrastructure/file_storage.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <span>
#include <stdexcept>

#include "domain/errors.h"
#include "domain/page_checksum.h"
#include "domain/secure_wipe.h"

namespace sdf::infrastructure {

using domain::kPageSize;

namespace {
constexpr const char* kNotWholePages =
    "file size is not a multiple of page size, not a valid .sdf: ";
constexpr const char* kPastTheEnd = "page number out of range";

// Every page number the readers use is checked against the page count first, so a read past the
// end is no fault of the file's bytes: it is reported as a failed read of the file.
domain::SdfIOException past_the_end(const std::string& path) {
    return domain::SdfIOException(kPastTheEnd, EIO, path);
}

std::size_t pages_for(std::uint64_t cache_bytes) {
    return static_cast<std::size_t>(cache_bytes / kPageSize);
}

// Calls `visit(run)` for each run of two or more of `pages` (ascending) whose neighbours lie at
// most kMaxBridgedGap pages apart: what one read can bring. A page on its own is left out: it
// is read as well by read_page, when it is needed.
template <typename Visit>
void for_each_run(std::span<const std::uint64_t> pages, Visit&& visit) {
    for (std::size_t first = 0; first < pages.size();) {
        std::size_t last = first;
        while (last + 1 < pages.size() &&
               pages[last + 1] - pages[last] <= FileStorage::kMaxBridgedGap + 1) {
            ++last;
        }
        if (last > first) {
            visit(pages.subspan(first, last - first + 1));
        }
        first = last + 1;
    }
}

// A page is verified once, as it enters the cache. The header page is not: in an encrypted file
// what the storage hands out for it has its password verifier decrypted, while its checksum
// covers the page as stored, so the opening of the database verifies it from the stored bytes.
void verify(std::uint64_t page_number, PageBuffer& buffer) {
    buffer.checksum_ok = page_number == 0 || domain::page_checksum_matches(buffer.bytes);
}
}  // namespace

FileStorage::FileStorage(const std::string& path, std::shared_ptr<domain::IPageCipher> cipher,
                         std::optional<std::uint64_t> cache_bytes)
    : FileStorage(RandomAccessFile(path), path, std::move(cipher), cache_bytes) {}

FileStorage::FileStorage(RandomAccessFile file, const std::string& path,
                         std::shared_ptr<domain::IPageCipher> cipher,
                         std::optional<std::uint64_t> cache_bytes, bool partial_last_page)
    : file_(std::move(file)),
      cipher_(std::move(cipher)),
      cache_(pages_for(cache_bytes.value_or(cipher_ ? kDefaultEncryptedCacheBytes
                                                    : kDefaultPlainCacheBytes)),
             cipher_ != nullptr) {
    trailing_bytes_ = file_.size() % kPageSize;
    if (trailing_bytes_ != 0 && !partial_last_page) {
        throw domain::InvalidSdfException(kNotWholePages + path);
    }
    total_pages_ = file_.size() / kPageSize;
    if (cipher_ && !cipher_->verify_password()) {
        throw domain::InvalidPasswordException();
    }
}

FileStorage::~FileStorage() {
    close();
}

void FileStorage::close() {
    const std::unique_lock lock(file_use_);
    closed_.store(true, std::memory_order_release);
    file_.close();
    cache_.clear();
}

domain::PageHandle FileStorage::read_page(std::uint64_t page_number) {
    if (page_number >= total_pages_) {
        throw past_the_end(file_.path());
    }
    if (is_closed()) {
        throw domain::DatabaseClosedException();
    }
    std::shared_ptr<PageBuffer> buffer;
    if (domain::PageHandle cached = cache_.find_or_take_buffer(page_number, buffer);
        cached.data() != nullptr) {
        return cached;
    }
    try {
        read_pages_into(page_number, buffer->bytes);
    } catch (...) {
        cache_.give_back(page_number, std::move(buffer));
        throw;
    }
    verify(page_number, *buffer);
    return cache_.insert(page_number, std::move(buffer));
}

void FileStorage::read_pages_into(std::uint64_t first_page, std::span<std::uint8_t> out) {
    const std::uint64_t count = out.size() / kPageSize;
    if (out.size() % kPageSize != 0 || first_page > total_pages_ ||
        count > total_pages_ - first_page) {
        throw past_the_end(file_.path());
    }
    read_from_file(first_page, out);
    if (cipher_) {
        for (std::uint64_t i = 0; i < count; ++i) {
            cipher_->decrypt_page_in_place(first_page + i, out.subspan(i * kPageSize, kPageSize));
        }
    }
}

void FileStorage::read_ahead(std::span<const std::uint64_t> pages) {
    const std::size_t most = std::min(
        {pages.size(), kMaxReadAheadPages, cache_.capacity_pages() / kReadAheadCacheShare});
    if (most < 2 || is_closed()) {
        return;
    }
    std::array<std::uint64_t, kMaxReadAheadPages> named;
    std::size_t count = 0;
    for (const std::uint64_t page : pages.first(most)) {
        if (page < total_pages_) {
            named[count++] = page;
        }
    }
    const auto begin = named.begin();
    std::sort(begin, begin + static_cast<std::ptrdiff_t>(count));
    count = static_cast<std::size_t>(
        std::unique(begin, begin + static_cast<std::ptrdiff_t>(count)) - begin);
    // Runs of the pages named, then within each the pages not cached: the cache is asked only
    // about pages that could share a read. Pages in different runs lie too far apart to share
    // one whether or not the pages between are cached, so this finds the runs that splitting the
    // uncached pages alone would.
    for_each_run(std::span(named).first(count), [&](std::span<const std::uint64_t> run) {
        std::array<std::uint64_t, kMaxReadAheadPages> wanted;
        std::size_t uncached = 0;
        for (const std::uint64_t page : run) {
            if (!cache_.contains(page)) {
                wanted[uncached++] = page;
            }
        }
        for_each_run(std::span(wanted).first(uncached), [&](std::span<const std::uint64_t> part) {
            try {
                fetch_run(part);
            } catch (...) {
                // Left for read_page, which reports what went wrong should the page be needed.
            }
        });
    });
}

void FileStorage::read_for_walk(std::span<const std::uint64_t> pages,
                                std::span<domain::PageHandle> out) {
    if (cipher_) {
        read_ahead(pages);
        return;
    }
    const std::size_t count = std::min({pages.size(), out.size(), kMaxReadAheadPages});
    // The positions of the pages in the file, in file order: neighbours share a read.
    std::array<std::size_t, kMaxReadAheadPages> order;
    std::size_t named = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (pages[i] < total_pages_) {
            order[named++] = i;
        }
    }
    const auto begin = order.begin();
    std::sort(begin, begin + static_cast<std::ptrdiff_t>(named),
              [&](std::size_t a, std::size_t b) { return pages[a] < pages[b]; });
    const std::shared_lock lock(file_use_);
    if (is_closed()) {
        return;
    }
    std::array<std::uint8_t, kPageSize> scratch;  // bridged pages, dropped
    std::array<std::shared_ptr<PageBuffer>, kMaxReadAheadPages> buffers;
    std::array<std::span<std::uint8_t>, kMaxReadAheadPages*(kMaxBridgedGap + 1)> parts;
    for (std::size_t first = 0; first < named;) {
        // A run: pages at most kMaxBridgedGap apart (a page named twice counts once).
        std::size_t end = first + 1;
        while (end < named && pages[order[end]] - pages[order[end - 1]] <= kMaxBridgedGap + 1) {
            ++end;
        }
        const std::uint64_t first_page = pages[order[first]];
        std::size_t spanned = 0;
        std::size_t taken = 0;
        try {
            for (std::size_t k = first; k < end; ++k) {
                const std::uint64_t page = pages[order[k]];
                if (k > first && page == pages[order[k - 1]]) {
                    continue;
                }
                while (first_page + spanned < page) {
                    parts[spanned++] = scratch;
                }
                buffers[taken] = std::make_shared<PageBuffer>(false);
                parts[spanned++] = buffers[taken++]->bytes;
            }
            file_.read_scattered_at(first_page * kPageSize, std::span(parts).first(spanned));
        } catch (...) {
            // No memory, or the read failed: left for read_page, which reports it.
            for (std::size_t i = 0; i < taken; ++i) {
                buffers[i].reset();
            }
            first = end;
            continue;
        }
        std::size_t buffer = 0;
        for (std::size_t k = first; k < end; ++k) {
            if (k > first && pages[order[k]] == pages[order[k - 1]]) {
                out[order[k]] = out[order[k - 1]];
                continue;
            }
            verify(pages[order[k]], *buffers[buffer]);
            out[order[k]] = handle_of(buffers[buffer]);
            buffers[buffer++].reset();
        }
        first = end;
    }
}

void FileStorage::fetch_run(std::span<const std::uint64_t> run) {
    const std::uint64_t first_page = run.front();
    const std::size_t spanned = static_cast<std::size_t>(run.back() - first_page) + 1;
    // Bridged pages hold file bytes (still encrypted, in an encrypted file): nothing to wipe.
    std::array<std::uint8_t, kPageSize> scratch;
    std::array<std::shared_ptr<PageBuffer>, kMaxReadAheadPages> buffers;
    std::array<std::span<std::uint8_t>, kMaxReadAheadPages*(kMaxBridgedGap + 1)> parts;
    std::size_t taken = 0;
    try {
        for (std::size_t i = 0; i < spanned; ++i) {
            if (first_page + i == run[taken]) {
                buffers[taken] = cache_.take_buffer(run[taken]);
                parts[i] = buffers[taken++]->bytes;
            } else {
                parts[i] = scratch;
            }
        }
        read_from_file(first_page, std::span(parts).first(spanned));
        if (cipher_) {
            for (std::size_t i = 0; i < run.size(); ++i) {
                cipher_->decrypt_page_in_place(run[i], buffers[i]->bytes);
            }
        }
    } catch (...) {
        for (std::size_t i = 0; i < taken; ++i) {
            cache_.give_back(run[i], std::move(buffers[i]));
        }
        throw;
    }
    for (std::size_t i = 0; i < run.size(); ++i) {
        verify(run[i], *buffers[i]);
        cache_.insert(run[i], std::move(buffers[i]));
    }
}

void FileStorage::read_from_file(std::uint64_t first_page,
                                 std::span<const std::span<std::uint8_t>> parts) {
    const std::shared_lock lock(file_use_);
    if (is_closed()) {
        throw domain::DatabaseClosedException();
    }
    try {
        file_.read_scattered_at(first_page * kPageSize, parts);
    } catch (const domain::SdfIOException& error) {
        throw domain::SdfIOException("failed to read page " + std::to_string(first_page),
                                     error.error_number(), error.path());
    }
}

void FileStorage::read_from_file(std::uint64_t first_page, std::span<std::uint8_t> out) {
    const std::span<std::uint8_t> whole[] = {out};
    read_from_file(first_page, whole);
}

}  // namespace sdf::infrastructure
