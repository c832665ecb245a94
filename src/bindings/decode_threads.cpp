#include "bindings/decode_threads.h"

#include <algorithm>

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace sdf::bindings {

namespace {

// The processors this process may run on (its affinity mask, where the system has one), as
// Python's os.process_cpu_count() tells (Python 3.13 and later; before it, the affinity mask
// through os.sched_getaffinity where the system has one, else os.cpu_count()); at least 1.
std::int64_t usable_cores() {
    const py::module_ os = py::module_::import("os");
    py::object count;
    if (py::hasattr(os, "process_cpu_count")) {
        count = os.attr("process_cpu_count")();
    } else if (py::hasattr(os, "sched_getaffinity")) {
        count = py::int_(py::len(os.attr("sched_getaffinity")(0)));
    } else {
        count = os.attr("cpu_count")();
    }
    return count.is_none() ? 1 : std::max<std::int64_t>(1, count.cast<std::int64_t>());
}

}  // namespace

unsigned decode_threads(std::optional<std::int64_t> threads) {
    if (threads && *threads < 1) {
        throw py::value_error("threads must be at least 1");
    }
    return static_cast<unsigned>(
        std::min<std::int64_t>(threads.value_or(usable_cores()), kMaxDecodeThreads));
}

}  // namespace sdf::bindings
