#include "application/parallel_shares.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include "application/joining_thread.h"

namespace sdf::application {

namespace {
// Beyond a few threads the shares wait on memory and the file, not on the processor.
constexpr unsigned kMaxThreads = 4;
}  // namespace

void run_in_shares(std::uint64_t total, std::uint64_t minimum_share,
                   const std::function<void(std::uint64_t first, std::uint64_t count)>& work) {
    const std::uint64_t cores = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxThreads);
    const std::uint64_t by_size =
        std::max<std::uint64_t>(1, total / std::max<std::uint64_t>(1, minimum_share));
    const std::uint64_t shares = std::min(cores, by_size);
    if (shares <= 1) {
        if (total > 0) {
            work(0, total);
        }
        return;
    }
    std::vector<std::exception_ptr> failures(shares);
    auto run_share = [&](std::uint64_t share) {
        const std::uint64_t first = total * share / shares;
        const std::uint64_t end = total * (share + 1) / shares;
        try {
            work(first, end - first);
        } catch (...) {
            failures[share] = std::current_exception();
        }
    };
    {
        std::vector<JoiningThread> threads;
        threads.reserve(shares - 1);
        for (std::uint64_t share = 1; share < shares; ++share) {
            try {
                threads.emplace_back(run_share, share);
            } catch (const std::system_error&) {
                run_share(share);  // no thread to be had: this one does the share itself
            }
        }
        run_share(0);
    }  // the threads join here
    for (const std::exception_ptr& failure : failures) {
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
}

}  // namespace sdf::application
