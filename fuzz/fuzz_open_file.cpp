// libFuzzer target: a whole file, opened without a password (see run_open_file in fuzz_drivers.h).
#include <cstddef>
#include <cstdint>

#include "fuzz_drivers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    sdf::fuzz::run_open_file(data, size);
    return 0;
}
