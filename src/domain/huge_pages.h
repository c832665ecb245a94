#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace sdf::domain {

// The size of a transparent huge page on x86-64 and of the usual arm64 configuration; where the
// system's is another size, the advice covers fewer of them and stays correct.
inline constexpr std::size_t kHugePageSize = std::size_t{2} << 20;

// Asks the system to back a large buffer that is about to be filled, and has not been touched
// yet, with huge pages. Filling fresh memory costs one page fault and one zeroed page per 4 KB;
// for a whole decrypted file (hundreds of MB), or the columns of a batch, those faults take
// longer than reading and decoding what fills them. With 2 MB pages there is one fault per
// 2 MB. Only the 2 MB-aligned interior of the buffer is advised. A hint: on systems without it,
// or when the system declines, nothing changes.
void advise_huge_pages(std::span<std::uint8_t> buffer);

}  // namespace sdf::domain
