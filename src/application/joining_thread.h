#pragma once

#include <thread>
#include <type_traits>
#include <utility>

namespace sdf::application {

// A thread that is joined when it is destroyed, as std::jthread is (without the stop token, which
// nothing here uses). libc++ offers std::jthread only as an experimental library feature up to
// LLVM 19, and so does the libc++ that Xcode ships: the core keeps to what every standard library
// has, std::thread.
class JoiningThread {
public:
    template <typename Function, typename... Args>
        requires(!std::is_same_v<std::remove_cvref_t<Function>, JoiningThread>)
    explicit JoiningThread(Function&& function, Args&&... args)
        : thread_(std::forward<Function>(function), std::forward<Args>(args)...) {}

    JoiningThread(JoiningThread&&) noexcept = default;
    JoiningThread& operator=(JoiningThread&& other) noexcept {
        if (this != &other) {
            join();
            thread_ = std::move(other.thread_);
        }
        return *this;
    }
    JoiningThread(const JoiningThread&) = delete;
    JoiningThread& operator=(const JoiningThread&) = delete;

    ~JoiningThread() { join(); }

private:
    void join() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    std::thread thread_;
};

}  // namespace sdf::application
