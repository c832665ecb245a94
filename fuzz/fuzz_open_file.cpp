// libFuzzer target: a whole file, opened without a password (see run_open_file in fuzz_drivers.h).
// Most inputs are mutated one page at a time, its checksum stamped again (mutate_and_stamp), so
// that the mutations reach the parsers behind page verification.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_drivers.h"

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size,
                                        std::size_t max_size);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    sdf::fuzz::run_open_file(data, size);
    return 0;
}

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size,
                                               std::size_t max_size, unsigned int seed) {
    // TAMARACK_FUZZ_NO_STAMP=1 leaves every checksum as the mutation left it: the fuzzer as it
    // was, to measure what the stamping adds (fuzz/coverage.sh).
    static const bool stamp = std::getenv("TAMARACK_FUZZ_NO_STAMP") == nullptr;
    if (!stamp) {
        return LLVMFuzzerMutate(data, size, max_size);
    }
    return sdf::fuzz::mutate_and_stamp(data, size, max_size, seed, &LLVMFuzzerMutate);
}
