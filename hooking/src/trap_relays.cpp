#include "trap_relays.h"

#include <array>
#include <bit>
#include <cstring>
#include <map>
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

constexpr std::size_t cells = block_size / cell_size;
constexpr std::size_t cell_words = cells / 64;

// Blocks of relays, each relay at the address its hook needs, in cells of
// 16 bytes. A block is reserved whole and its pages committed as relays
// come into them, since a block may serve few hooks.
struct RelayBlock {
  explicit RelayBlock(std::uintptr_t at, std::size_t pages = 0) : begin(at), committed(pages) {}

  std::uintptr_t begin;
  std::array<std::uint64_t, cell_words> free_cells = filled_words();  // a set bit per free cell
  std::size_t free_count = cells;
  std::vector<bool> committed;  // by page

  static constexpr std::array<std::uint64_t, cell_words> filled_words() {
    std::array<std::uint64_t, cell_words> words{};
    words.fill(~std::uint64_t{0});
    return words;
  }
  bool is_free(std::size_t cell) const { return (free_cells[cell / 64] >> (cell % 64) & 1) != 0; }
  void take(std::size_t cell) {
    if (!is_free(cell)) return;
    free_cells[cell / 64] &= ~(std::uint64_t{1} << (cell % 64));
    --free_count;
  }
  // The first free cell at or after `cell`; `cells` when none.
  std::size_t next_free(std::size_t cell) const {
    for (std::size_t word = cell / 64; word < cell_words; ++word) {
      const std::uint64_t bits =
          free_cells[word] & (word == cell / 64 ? ~std::uint64_t{0} << (cell % 64) : ~std::uint64_t{0});
      if (bits != 0) return word * 64 + static_cast<std::size_t>(std::countr_zero(bits));
    }
    return cells;
  }
};

// By address, so that a hook looks only at the blocks that hold an address
// it wants.
struct RelayBlocks {
  std::mutex mutex;
  std::map<std::uintptr_t, RelayBlock> blocks;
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

  // The largest biased displacement at or below `from` that is wanted: the
  // smallest at or above its complement, among the complemented bytes.
  std::optional<std::uint64_t> previous(std::uint64_t from) const {
    constexpr std::uint64_t top = (std::uint64_t{1} << 32) - 1;
    Wanted complemented = *this;
    for (std::uint8_t& byte : complemented.value) byte = static_cast<std::uint8_t>(~byte);
    const auto found = complemented.next(top - std::min(from, top));
    if (!found) return std::nullopt;
    return top - *found;
  }
};

// The first wanted address in [first, last] where a relay fits in free cells
// of `block`. Each look past a taken cell goes on at the next free one.
std::optional<std::uintptr_t> free_place(const RelayBlock& block, const Wanted& wanted, std::uintptr_t jump_end,
                                         std::uintptr_t first, std::uintptr_t last) {
  if (block.free_count == 0) return std::nullopt;
  for (std::uint64_t from = first - jump_end + bias;;) {
    const auto biased = wanted.next(from);
    if (!biased) return std::nullopt;
    const std::uintptr_t address = jump_end + (*biased - bias);
    if (address > last) return std::nullopt;
    const std::size_t cell = (address - block.begin) / cell_size;
    const std::size_t last_cell = (address + relay_size - 1 - block.begin) / cell_size;
    const bool first_free = block.is_free(cell);
    if (first_free && block.is_free(last_cell)) return address;
    const std::size_t next = block.next_free((first_free ? last_cell : cell) + 1);
    if (next == cells) return std::nullopt;
    from = block.begin + next * cell_size - jump_end + bias;
  }
}

// The relay of one hook: where its E9's displacement puts int3 at every
// instruction start inside the patch, within the rel32's reach.
class Placement {
 public:
  Placement(std::uintptr_t target, std::span<const std::size_t> boundaries) : jump_end_(target + 5) {
    for (const std::size_t boundary : boundaries) {
      const std::size_t byte = boundary - 1;
      wanted_.fixed[byte] = true;
      // The top byte's order flips with the bias.
      wanted_.value[byte] = byte == 3 ? int3 ^ 0x80 : int3;
    }
  }

  std::uintptr_t lowest() const { return lowest_; }

  // The wanted addresses in reach nearest to `address` above and below it,
  // found among the biased displacements: an address below a low target's
  // reach would wrap.
  std::optional<std::uintptr_t> wanted_above(std::uintptr_t address) const {
    if (address > highest_) return std::nullopt;
    const auto biased = wanted_.next(biased_of(std::max(address, lowest_)));
    if (!biased || *biased > biased_of(highest_)) return std::nullopt;
    return jump_end_ + (*biased - bias);
  }
  std::optional<std::uintptr_t> wanted_below(std::uintptr_t address) const {
    if (address < lowest_) return std::nullopt;
    const auto biased = wanted_.previous(biased_of(std::min(address, highest_)));
    if (!biased || *biased < biased_of(lowest_)) return std::nullopt;
    return jump_end_ + (*biased - bias);
  }

  // The first wanted address of `block` where a whole relay fits.
  std::optional<std::uintptr_t> place_in(const RelayBlock& block) const {
    const std::uintptr_t first = std::max(block.begin, lowest_);
    const std::uintptr_t last = std::min(block.begin + block_size - relay_size, highest_);
    return first <= last ? free_place(block, wanted_, jump_end_, first, last) : std::nullopt;
  }

 private:
  std::uint64_t biased_of(std::uintptr_t address) const { return address - jump_end_ + bias; }

  Wanted wanted_;
  std::uintptr_t jump_end_;
  // Every address the rel32 reaches, where a whole relay fits.
  std::uintptr_t lowest_ = jump_end_ > bias ? jump_end_ - bias : 0;
  std::uintptr_t highest_ = jump_end_ + (bias - 1);
};

// Writes the relay to `replacement` at `address` of `block`, committing its
// pages first.
std::optional<std::uintptr_t> take(RelayBlock& block, std::uintptr_t address, std::uintptr_t replacement) {
  const std::size_t page = platform::page_size();
  for (std::size_t index = (address - block.begin) / page; index <= (address + relay_size - 1 - block.begin) / page;
       ++index) {
    if (block.committed[index]) continue;
    if (!platform::commit_executable(block.begin + index * page, page)) return std::nullopt;
    block.committed[index] = true;
  }
  block.take((address - block.begin) / cell_size);
  block.take((address + relay_size - 1 - block.begin) / cell_size);
  const std::array<std::uint8_t, 6> jump{0xFF, 0x25, 0, 0, 0, 0};  // jmp [rip + 0]
  std::memcpy(reinterpret_cast<void*>(address), jump.data(), jump.size());
  std::memcpy(reinterpret_cast<void*>(address + jump.size()), &replacement, sizeof replacement);
  platform::flush_instruction_cache(address, relay_size);
  return address;
}

// A relay's place: its block and its address there.
struct Spot {
  RelayBlock* block;
  std::uintptr_t address;
};

// The blocks that hold a wanted address, in the order of their addresses:
// from each wanted address on to the block that holds it or the next one.
std::optional<Spot> spot_in_a_block(RelayBlocks& all, const Placement& placement) {
  for (auto wanted_address = placement.wanted_above(placement.lowest()); wanted_address;) {
    auto block = all.blocks.upper_bound(*wanted_address);
    if (block != all.blocks.begin() && *wanted_address - std::prev(block)->first < block_size) {
      --block;
      if (const auto address = placement.place_in(block->second)) return Spot{&block->second, *address};
      ++block;
    }
    if (block == all.blocks.end()) break;
    wanted_address = placement.wanted_above(block->first);
  }
  return std::nullopt;
}

// A new block, in the nearest free 64 KiB that holds a wanted address:
// below and above the target in turn, from one such place to the next,
// stepping over what is mapped, with few attempts to map one.
std::optional<Spot> spot_in_a_new_block(RelayBlocks& all, const Placement& placement, std::uintptr_t target) {
  constexpr int attempts = 64;
  const auto block_of = [](std::uintptr_t address) { return address / block_size * block_size; };
  const std::uintptr_t start = block_of(target);
  // The next block to look at on either side, while there is one in reach.
  std::optional<std::uintptr_t> below = placement.wanted_below(start + block_size - relay_size);
  std::optional<std::uintptr_t> above = placement.wanted_above(start + block_size);
  for (int tried = 0; tried < attempts && (below || above);) {
    const bool down = below && (!above || target - *below <= *above - target);
    const std::uintptr_t begin = block_of(down ? *below : *above);
    // A wanted address near a block's end may leave no room for a relay.
    const bool wanted_here = placement.place_in(RelayBlock(begin)).has_value();
    std::optional<platform::MemoryRegion> mapped;
    if (wanted_here) {
      if (const auto region = platform::query_region(begin)) mapped = *region;
    }
    if (down) {
      const std::uintptr_t floor = mapped ? block_of(mapped->base) : begin;
      below = floor > 0 ? placement.wanted_below(floor - 1) : std::nullopt;
    } else {
      const std::uintptr_t ceiling =
          mapped ? block_of(mapped->base + mapped->size + block_size - 1) : begin + block_size;
      above = placement.wanted_above(ceiling);
    }
    if (!wanted_here || mapped) continue;
    ++tried;
    if (!platform::reserve_executable(begin, block_size)) continue;
    RelayBlock& block = all.blocks.emplace(begin, RelayBlock(begin, block_size / platform::page_size())).first->second;
    return Spot{&block, *placement.place_in(block)};
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uintptr_t> place_trap_relay(std::uintptr_t target, std::span<const std::size_t> boundaries,
                                               std::uintptr_t replacement) {
  const Placement placement(target, boundaries);
  RelayBlocks& all = relay_blocks();
  const std::lock_guard lock(all.mutex);
  auto spot = spot_in_a_block(all, placement);
  if (!spot) spot = spot_in_a_new_block(all, placement, target);
  if (!spot) return std::nullopt;
  return take(*spot->block, spot->address, replacement);
}

}  // namespace hooking
