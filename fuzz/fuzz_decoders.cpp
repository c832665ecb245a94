// libFuzzer target: a table definition, a row and long-value pages (see run_decoders in
// fuzz_drivers.h).
#include <cstddef>
#include <cstdint>

#include "fuzz_drivers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    sdf::fuzz::run_decoders(data, size);
    return 0;
}
