// libFuzzer target: a whole file, opened with the fuzz password (see run_open_encrypted in
// fuzz_drivers.h).
#include <cstddef>
#include <cstdint>

#include "fuzz_drivers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    sdf::fuzz::run_open_encrypted(data, size);
    return 0;
}
