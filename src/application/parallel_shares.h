#pragma once

#include <cstdint>
#include <functional>

namespace sdf::application {

// Runs `work(first, count)` over the items [0, total) split into contiguous shares, one per
// thread, the calling thread taking the first share: at most one thread per core (and no more
// than a handful), and none for a share smaller than `minimum_share` items. Returns when every
// share has ended; the first exception any share threw is then rethrown.
//
// Used where pages are independent of each other, as in decrypting a whole file: a page's key
// comes from the password and the page's own salt, never from another page.
void run_in_shares(std::uint64_t total, std::uint64_t minimum_share,
                   const std::function<void(std::uint64_t first, std::uint64_t count)>& work);

}  // namespace sdf::application
