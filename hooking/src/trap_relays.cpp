#include "trap_relays.h"

#include <array>
#include <bitset>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/memory.h"

namespace hooking {
namespace {

constexpr std::size_t block_size = 64 * 1024;
constexpr std::size_t cell_size = 16;
constexpr std::size_t relay_size = 14;  // FF 25 00 00 00 00, then the address
constexpr std::uint64_t bias = std::uint64_t{1} << 31;
constexpr std::uint8_t int3 = 0xCC;

// Blocks of relays, each relay at the address its hook needs, in cells of
// 16 bytes.
struct RelayBlock {
  std::uintptr_t begin;
  std::bitset<block_size / cell_size> used;
};

struct RelayBlocks {
  std::mutex mutex;
  std::vector<RelayBlock> blocks;
};

RelayBlocks& relay_blocks() {
  static RelayBlocks& all = *new RelayBlocks;  // never destroyed: relays are never released
  return all;
}

// The displacements wanted, as unsigned values biased by 2^31 so that their
// order is the order of the addresses: those whose bytes at `fixed` hold
// `value`.
struct Wanted {
  std::array<bool, 4> fixed{};
  std::array<std::uint8_t, 4> value{};

  // The smallest biased displacement at or above `from` that is wanted.
  std::optional<std::uint64_t> next(std::uint64_t from) const {
    if (from >= std::uint64_t{1} << 32) return std::nullopt;
    const auto byte_of = [from](std::size_t i) { return static_cast<std::uint8_t>(from >> (8 * i)); };
    // Keep as many top bytes of `from` as are wanted, raise the next one as
    // little as it can be raised, and take the smallest wanted bytes below.
    for (std::size_t kept = 5; kept-- > 0;) {
      bool fits = true;
      for (std::size_t i = 4 - kept; i < 4; ++i) fits = fits && (!fixed[i] || value[i] == byte_of(i));
      if (!fits) continue;
      if (kept == 4) return from;
      const std::size_t raised = 3 - kept;
      std::uint64_t result = 0;
      for (std::size_t i = raised + 1; i < 4; ++i) result |= std::uint64_t{byte_of(i)} << (8 * i);
      if (fixed[raised]) {
        if (value[raised] <= byte_of(raised)) continue;
        result |= std::uint64_t{value[raised]} << (8 * raised);
      } else {
        if (byte_of(raised) == 0xFF) continue;
        result |= (std::uint64_t{byte_of(raised)} + 1) << (8 * raised);
      }
      for (std::size_t i = 0; i < raised; ++i)
        result |= std::uint64_t{fixed[i] ? value[i] : std::uint8_t{0}} << (8 * i);
      return result;
    }
    return std::nullopt;
  }
};

// The first wanted address in [first, last] where a relay fits in free cells
// of `block`.
std::optional<std::uintptr_t> free_place(const RelayBlock& block, const Wanted& wanted, std::uintptr_t jump_end,
                                         std::uintptr_t first, std::uintptr_t last) {
  // At most one look at each cell's worth of addresses.
  for (std::uint64_t from = first - jump_end + bias, tries = 0; tries < block_size / cell_size; ++tries) {
    const auto biased = wanted.next(from);
    if (!biased) return std::nullopt;
    const std::uintptr_t address = jump_end + (*biased - bias);
    if (address > last) return std::nullopt;
    const std::size_t cell = (address - block.begin) / cell_size;
    const std::size_t last_cell = (address + relay_size - 1 - block.begin) / cell_size;
    if (!block.used[cell] && !block.used[last_cell]) return address;
    from = *biased + 1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uintptr_t> place_trap_relay(std::uintptr_t target, std::span<const std::size_t> boundaries,
                                               std::uintptr_t replacement) {
  Wanted wanted;
  for (const std::size_t boundary : boundaries) {
    const std::size_t byte = boundary - 1;
    wanted.fixed[byte] = true;
    // The top byte's order flips with the bias.
    wanted.value[byte] = byte == 3 ? int3 ^ 0x80 : int3;
  }
  const std::uintptr_t jump_end = target + 5;
  // Every address the rel32 reaches, where a whole relay fits.
  const std::uintptr_t lowest = jump_end > bias ? jump_end - bias : 0;
  const std::uintptr_t highest = jump_end + (bias - 1);

  RelayBlocks& all = relay_blocks();
  const std::lock_guard lock(all.mutex);
  const auto take = [&](RelayBlock& block, std::uintptr_t address) {
    const std::size_t cell = (address - block.begin) / cell_size;
    block.used[cell] = true;
    block.used[(address + relay_size - 1 - block.begin) / cell_size] = true;
    const std::array<std::uint8_t, 6> jump{0xFF, 0x25, 0, 0, 0, 0};  // jmp [rip + 0]
    std::memcpy(reinterpret_cast<void*>(address), jump.data(), jump.size());
    std::memcpy(reinterpret_cast<void*>(address + jump.size()), &replacement, sizeof replacement);
    platform::flush_instruction_cache(address, relay_size);
    return address;
  };
  const auto place_in = [&](const RelayBlock& block) {
    const std::uintptr_t first = std::max(block.begin, lowest);
    const std::uintptr_t last = std::min(block.begin + block_size - relay_size, highest);
    return first <= last ? free_place(block, wanted, jump_end, first, last) : std::nullopt;
  };
  // The newest block first: the older ones are the fuller.
  for (auto block = all.blocks.rbegin(); block != all.blocks.rend(); ++block) {
    if (const auto address = place_in(*block)) return take(*block, *address);
  }

  // A new block, in the nearest free 64 KiB that holds a wanted address:
  // below and above the target in turn, stepping over what is mapped, with
  // few attempts to map one.
  constexpr int attempts = 64;
  const std::uintptr_t start = target / block_size * block_size;
  // The next block to look at on either side, while there is one in reach.
  std::uintptr_t below = start;
  std::uintptr_t above = start + block_size;
  bool below_left = start >= lowest + block_size;
  bool above_left = above <= highest;
  for (int tried = 0; tried < attempts && (below_left || above_left);) {
    const bool down = below_left && (!above_left || target - below <= above - target);
    const std::uintptr_t begin = down ? below : above;
    // Only where the block would hold a wanted address is the system asked
    // what is mapped there, and what is mapped is stepped over.
    const bool wanted_here = place_in(RelayBlock{begin, {}}).has_value();
    std::optional<platform::MemoryRegion> mapped;
    if (wanted_here) {
      if (const auto region = platform::query_region(begin)) mapped = *region;
    }
    if (down) {
      const std::uintptr_t floor = mapped ? mapped->base / block_size * block_size : begin;
      below_left = floor >= lowest + block_size;
      below = floor - block_size;
    } else {
      above = mapped ? (mapped->base + mapped->size + block_size - 1) / block_size * block_size : begin + block_size;
      above_left = above <= highest;
    }
    if (!wanted_here || mapped) continue;
    ++tried;
    const auto memory = platform::allocate_executable(begin, begin, begin, block_size);
    if (!memory) continue;
    all.blocks.push_back({*memory, {}});
    return take(all.blocks.back(), *place_in(all.blocks.back()));
  }
  return std::nullopt;
}

}  // namespace hooking
