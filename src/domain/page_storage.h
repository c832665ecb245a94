#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "domain/bytes.h"

namespace sdf::domain {

// Size of every page of an .sdf file; page n occupies file bytes n*4096 .. n*4096+4095.
inline constexpr std::size_t kPageSize = 4096;

// Pages that a reader stepping through a list of pages names to IPageStorage::read_ahead at
// once: enough that a read call costs little per page, few enough that a walk stopped early has
// read little in vain.
inline constexpr std::size_t kReadAheadPages = 32;

// One page's plain bytes, readable and unchanged for as long as the handle (or a copy of it)
// lives, whatever the storage does meanwhile: a page cache may drop the page, or the storage
// may be closed, and the bytes stay until the last handle is gone. Cheap to copy. A default
// handle holds no page and has empty bytes. A storage that verifies each page's checksum
// (page_checksum.h) when it first reads the page hands the result out with the page; a page of
// a storage that does not verify counts as sound.
class PageHandle {
public:
    PageHandle() = default;
    // `page` points at kPageSize bytes and owns (or shares ownership of) what holds them.
    explicit PageHandle(std::shared_ptr<const std::uint8_t> page, bool checksum_ok = true)
        : page_(std::move(page)), checksum_ok_(checksum_ok) {}

    // A handle over bytes that outlive every use of it (a test's or a fuzzer's own pages).
    static PageHandle unowned(const std::uint8_t* page) {
        return PageHandle(std::shared_ptr<const std::uint8_t>(std::shared_ptr<void>(), page));
    }

    ByteSpan bytes() const { return page_ ? ByteSpan(page_.get(), kPageSize) : ByteSpan(); }
    const std::uint8_t* data() const { return page_.get(); }
    std::size_t size() const { return page_ ? kPageSize : 0; }
    std::uint8_t operator[](std::size_t offset) const { return page_.get()[offset]; }
    // Whether the page's stored checksum matched its bytes when the storage read it.
    bool checksum_ok() const { return checksum_ok_; }

private:
    std::shared_ptr<const std::uint8_t> page_;
    bool checksum_ok_ = true;
};

// The file as numbered 4096-byte pages of plain (already decrypted) bytes. A storage may be
// used from several threads at once.
class IPageStorage {
public:
    virtual ~IPageStorage() = default;
    // Number of whole pages in the file; constant for the life of the object.
    virtual std::uint64_t page_count() const = 0;
    // The page's 4096 plain bytes, valid while the returned handle lives. Throws
    // std::out_of_range past the last page, DatabaseClosedException once the storage is closed,
    // std::runtime_error on a failed read.
    virtual PageHandle read_page(std::uint64_t page_number) = 0;
    // Copies `out.size() / 4096` whole pages, plain, from `first_page` on into `out`, for
    // callers that copy the file out; a storage may do it without caching the pages. Throws as
    // read_page does.
    virtual void read_pages_into(std::uint64_t first_page, std::span<std::uint8_t> out) {
        for (std::size_t done = 0; done + kPageSize <= out.size(); done += kPageSize) {
            const PageHandle page = read_page(first_page + done / kPageSize);
            std::memcpy(out.data() + done, page.data(), kPageSize);
        }
    }
    // A hint that the pages `pages` (physical numbers, in the order a walk will need them) are
    // read next: a storage may fetch those it does not hold in a few large reads rather than one
    // read per page, and keep them for read_page. Throws nothing: a page it cannot fetch (past
    // the end, a failed read, a closed storage) is left for read_page to read and report.
    virtual void read_ahead(std::span<const std::uint64_t> /*pages*/) {}
    // The pages `pages` (physical numbers, at most kReadAheadPages, in the order a walk needs
    // them) for a walk that reads each of them once, soon, and holds them itself: into `out`, a
    // handle for each, as read_page would give it (checksum verified). A storage may read them
    // in a few large reads without putting them in its cache, so that walks on several threads
    // do not all write the cache's shared state page after page. A handle left empty (the
    // storage holds no such path, a page past the end, a failed read, a closed storage) is a
    // page to ask read_page for when it is needed: it reports what went wrong. The default
    // leaves every handle empty and names the pages to read_ahead. Throws nothing.
    virtual void read_for_walk(std::span<const std::uint64_t> pages,
                               std::span<PageHandle> /*out*/) {
        read_ahead(pages);
    }
    // Releases the file and every cached page at once; every later read_page throws
    // DatabaseClosedException. Handles already handed out stay readable. Closing twice is
    // harmless. A storage over memory of its own has nothing to release.
    virtual void close() {}
    virtual bool is_closed() const { return false; }
};

}  // namespace sdf::domain
