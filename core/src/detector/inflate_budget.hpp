#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace cq {

// What the quick road may spend beyond inflating the data itself: each block costs ISA-L a call,
// a fixed block its tables copied in, a dynamic block its tables built (for codes over ISA-L's
// first-level bits, in time that grows with the square of their number). The general decoder
// takes at least a known time for each byte it writes and each byte it reads; the quick road
// earns three fifths of that as it goes, plus a small allowance, and a stream whose next block
// would cost more than it has earned is left to the general decoder at once. So what the quick
// road spends on block set-ups, kept or thrown away, stays under three fifths of what the
// general decoder takes on the same stream, whatever its blocks.
//
// Costs and credits are in picoseconds of the core they were measured on (the general decoder's
// cheapest streams and ISA-L's dearest blocks); only their ratios matter.
class InflateBudget {
  public:
    // Before any output: enough for the first blocks of any encoder's stream, the dearest
    // tables of a real encoder's first block included (and for all of a small image's).
    static constexpr std::uint64_t kAllowance = 100'000'000;

    // Before a block: whether its set-up still fits; if so it is charged.
    bool take(std::uint64_t cost);

    // Input read, in bits: in stored blocks (copied) or in coded ones (decoded symbol by symbol).
    void earn_input(std::size_t bits, bool stored);
    void earn_output(std::size_t bytes);

  private:
    std::uint64_t spent_ = 0;
    std::uint64_t earned_ = kAllowance;
};

// A stored block: one call of ISA-L.
inline constexpr std::uint64_t kStoredBlockCost = 40'000;
// A fixed block that only ends: its header read, no call.
inline constexpr std::uint64_t kEmptyFixedBlockCost = 10'000;
// A fixed block with data: ISA-L copies in its fixed tables (about 17 KiB).
inline constexpr std::uint64_t kFixedBlockCost = 250'000;

// A dynamic block's header checked and ISA-L's tables built for these code lengths.
std::uint64_t dynamic_block_cost(std::span<const std::uint8_t> litlen,
                                 std::span<const std::uint8_t> dist);

}  // namespace cq
