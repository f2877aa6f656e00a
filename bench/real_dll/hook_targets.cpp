#include "hook_targets.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <optional>
#include <random>
#include <span>

#include "corvane/offsets/checker.h"
#include "hooking/decoder.h"
#include "platform/module_image.h"

namespace real_dll {
namespace {

// The build guard's verdict on a hook target's memory: the patch's bytes
// must be executable now.
bool executable_for_a_hook(std::uintptr_t base, std::uintptr_t address) {
  const corvane::offsets::OffsetEntry entry{
      {}, "export", corvane::offsets::OffsetKind::HookTarget, address - base, corvane::offsets::hook_patch_size};
  return !corvane::offsets::check_memory(entry, platform::range_access(address, entry.size));
}

// Where a jump thunk at `address` leads: its first instruction is a jmp
// rel8/rel32 or a jmp through a pointer addressed relative to RIP. Nothing
// when it is no such jump.
std::optional<std::uintptr_t> thunk_destination(std::uintptr_t address) {
  if (!platform::range_access(address, hooking::max_instruction_length).readable) return std::nullopt;
  std::array<std::uint8_t, hooking::max_instruction_length> code{};
  std::memcpy(code.data(), reinterpret_cast<const void*>(address), code.size());
  const auto instruction = hooking::decode(code, address);
  if (!instruction) return std::nullopt;
  if (instruction->branch == hooking::BranchKind::Jmp) return instruction->branch_target;
  if (instruction->branch != hooking::BranchKind::None || !instruction->ends_flow ||
      !instruction->rip_displacement_offset) {
    return std::nullopt;
  }
  std::int32_t displacement = 0;
  std::memcpy(&displacement, code.data() + *instruction->rip_displacement_offset, sizeof displacement);
  const std::uintptr_t pointer =
      address + instruction->length + static_cast<std::uintptr_t>(static_cast<std::intptr_t>(displacement));
  if (!platform::range_access(pointer, sizeof(std::uintptr_t)).readable) return std::nullopt;
  std::uintptr_t destination = 0;
  std::memcpy(&destination, reinterpret_cast<const void*>(pointer), sizeof destination);
  return destination;
}

// The export table of the image in memory: the address of every entry.
std::vector<std::uintptr_t> exported_addresses(std::uintptr_t base) {
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + static_cast<std::uint32_t>(dos->e_lfanew));
  const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  if (directory.Size == 0) return {};
  const auto* exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + directory.VirtualAddress);
  const std::span functions(reinterpret_cast<const std::uint32_t*>(base + exports->AddressOfFunctions),
                            exports->NumberOfFunctions);
  std::vector<std::uintptr_t> addresses;
  for (const std::uint32_t rva : functions) {
    if (rva != 0) addresses.push_back(base + rva);  // 0: an unused ordinal
  }
  return addresses;
}

}  // namespace

HookTargets hook_targets(std::uintptr_t base, const binfile::BinaryImage& image, std::size_t sample,
                         std::uint64_t seed) {
  HookTargets targets;
  const auto in_module = [&](std::uintptr_t address) { return address >= base && address - base < image.image_size; };

  std::vector<std::uintptr_t> exported;
  for (std::uintptr_t address : exported_addresses(base)) {
    ++targets.exports;
    // A chain of thunks ends at the first instruction that is no jump.
    bool followed = false;
    for (int hops = 0; hops < 8 && in_module(address) && executable_for_a_hook(base, address); ++hops) {
      const auto destination = thunk_destination(address);
      if (!destination) break;
      address = *destination;
      followed = true;
    }
    if (!in_module(address)) {
      ++targets.to_other_modules;
    } else if (!executable_for_a_hook(base, address)) {
      ++targets.not_code;
    } else {
      if (followed) ++targets.thunks_followed;
      exported.push_back(address);
    }
  }
  std::ranges::sort(exported);
  exported.erase(std::ranges::unique(exported).begin(), exported.end());
  targets.exported_code = exported.size();

  // A partial Fisher-Yates shuffle: the first `sample` of the starts.
  std::vector<std::uintptr_t> starts;
  starts.reserve(image.functions.size());
  for (const common::ListedFunction& function : image.functions) starts.push_back(base + function.begin);
  targets.listed = starts.size();
  targets.sampled = std::min(sample, starts.size());
  std::mt19937_64 random(seed);
  for (std::size_t i = 0; i < targets.sampled; ++i) {
    std::uniform_int_distribution<std::size_t> pick(i, starts.size() - 1);
    std::swap(starts[i], starts[pick(random)]);
  }
  starts.resize(targets.sampled);
  std::ranges::sort(starts);

  std::ranges::set_union(exported, starts, std::back_inserter(targets.addresses));
  targets.sampled_exported = exported.size() + starts.size() - targets.addresses.size();
  return targets;
}

}  // namespace real_dll
