// One of the game's modules for the simulated server: a zero-filled image
// area that holds the game's objects, and real machine code at the game's
// offsets, placed there when the module starts. The same source builds
// engine.dll, server.dll, client.dll and materialsystem_dx11.dll;
// FAKES_GAME_MODULE names which one this is. FAKES_GAME_BUILD, when given,
// names a mismatched build of the game, whose module no longer fits the
// offsets the plugin knows: a function listed around one of them (when the
// build is made with FAKES_GAME_LISTS_FUNCTION), or an engine image that ends
// inside the client array.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <type_traits>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "corvane/offsets/engine.h"
#include "corvane/offsets/server.h"
#include "corvane/offsets/table.h"
#include "fakes/game_builds.h"
#include "layout.h"
#include "platform/abi.h"

namespace {

namespace engine = corvane::offsets::engine;
namespace server = corvane::offsets::server;
namespace client_fields = corvane::offsets::engine::client;
namespace player_fields = corvane::offsets::server::player;

enum class Module { Engine, Server, Client, Matsys };
constexpr Module this_module = Module::FAKES_GAME_MODULE;

enum class Build { Ordinary, UsercmdInsideFunction, SmallEngineImage, DataInsideFunction };
#if defined(FAKES_GAME_BUILD)
constexpr Build this_build = Build::FAKES_GAME_BUILD;
#else
constexpr Build this_build = Build::Ordinary;
#endif

constexpr std::size_t page = 0x1000;

// The small engine image ends a page after the start of the last client
// slot: past every field the fake game touches in a slot, short of the slot's
// end, and so short of everything the plugin expects above the client array.
constexpr std::uintptr_t last_client_slot =
    engine::client_array.offset + (engine::client_count - 1) * engine::client_stride;
constexpr std::uintptr_t small_engine_image_end = (last_client_slot + 2 * page - 1) & ~(page - 1);
static_assert(small_engine_image_end > last_client_slot + fakes::layout::engine::client_team.end());
static_assert(small_engine_image_end < engine::client_array.offset + engine::client_array.size);
static_assert(fakes::layout::engine::connect_calls.end() <= small_engine_image_end);

constexpr bool small_engine_image = this_module == Module::Engine && this_build == Build::SmallEngineImage;
constexpr std::uintptr_t engine_image_end =
    small_engine_image ? small_engine_image_end : fakes::layout::engine::image_end;

using corvane::offsets::GameModule;
using corvane::offsets::offset_table;

// The plugin's rows of a module, each whole inside an image that ends at
// `image_end`.
constexpr bool rows_fit(GameModule module, std::uintptr_t image_end) {
  for (const auto& row : offset_table) {
    if (row.module == module && row.offset + row.size > image_end) return false;
  }
  return true;
}
static_assert(rows_fit(GameModule::Engine, fakes::layout::engine::image_end));
static_assert(rows_fit(GameModule::Server, fakes::layout::server::image_end));

constexpr std::uintptr_t lowest_row(GameModule module) {
  std::uintptr_t lowest = std::numeric_limits<std::uintptr_t>::max();
  for (const auto& row : offset_table) {
    if (row.module == module) lowest = std::min(lowest, row.offset);
  }
  return lowest;
}

// The lowest offset in use and the end of the highest object: base + offset
// must land inside the image area for all of them.
struct Reach {
  std::uintptr_t lowest;
  std::uintptr_t end;
};
constexpr Reach reach() {
  switch (this_module) {
    case Module::Engine: return {lowest_row(GameModule::Engine), engine_image_end};
    case Module::Server: return {lowest_row(GameModule::Server), fakes::layout::server::image_end};
    case Module::Client:
    case Module::Matsys: break;
  }
  return {std::numeric_limits<std::uintptr_t>::max(), page};  // nothing at fixed offsets
}

// The engine writes the address of slot 0 into game_clients.
static_assert(engine::game_clients.offset + sizeof(void*) <= fakes::layout::engine::image_end);
static_assert(fakes::layout::engine::connect_calls.end() <= fakes::layout::engine::image_end);
static_assert(fakes::layout::server::players + engine::client_count * fakes::layout::server::player_stride <=
              fakes::layout::server::image_end);
static_assert(player_fields::clan_tag.end() <= fakes::layout::server::player_stride);
static_assert(player_fields::clan_tag.size == client_fields::clan_tag.size);

// The offset that a build's listed function lies around.
constexpr std::uintptr_t listed_offset() {
  switch (this_build) {
    case Build::UsercmdInsideFunction: return server::some_run_usercmd_func.offset;
    case Build::DataInsideFunction: return engine::server.offset;
    case Build::Ordinary:
    case Build::SmallEngineImage: break;
  }
  return 0;
}

// The function a build lists, from the row it no longer fits.
constexpr fakes::ListedAround listed = fakes::listed_around(listed_offset());
#if defined(FAKES_GAME_LISTS_FUNCTION)
static_assert(listed_offset() != 0, "a build that lists a function names the offset it lies around");
static_assert(listed.begin < listed_offset() && listed_offset() < listed.end,
              "the listed function holds its offset strictly inside");
#else
static_assert(listed_offset() == 0, "a build with a listed offset is made with FAKES_GAME_LISTS_FUNCTION");
#endif

// Zero pages, mapped only where they are touched. It starts early in the
// image (the module's own code and data are small), and is checked to cover
// [base + reach().lowest, base + reach().end) when the module starts.
#if defined(FAKES_GAME_LISTS_FUNCTION) && !defined(_WIN32)
// An ELF module lists its functions as sized function symbols. This one is
// defined against the image area, so the area sits in a section of its own
// that the link places at FAKES_GAME_IMAGE_AREA_START (no file bytes:
// nobits).
__attribute__((section(".fakes_image_area,\"aw\",@nobits#"))) alignas(page) unsigned char image_area[reach().end] asm(
    "fakes_game_image_area");
[[gnu::used]] void list_function() {
  asm(".globl fakes_game_listed_function\n"
      ".type fakes_game_listed_function, @function\n"
      ".set fakes_game_listed_function, fakes_game_image_area + %c0\n"
      ".size fakes_game_listed_function, %c1\n"
      :
      : "i"(listed.begin - FAKES_GAME_IMAGE_AREA_START), "i"(listed.end - listed.begin));
}
#else
alignas(page) unsigned char image_area[reach().end];
#endif

#if defined(FAKES_GAME_LISTS_FUNCTION) && defined(_WIN32)
// A PE module lists its functions in its exception directory: this entry
// spans the listed function (offsets from the base, so relative to
// __ImageBase), with the unwind information of a leaf function: version 1,
// no codes. The statement returns to its function's own section, which the
// compiler's unwind directives around it expect.
[[gnu::used, gnu::section(".text$fakes_listed")]] void list_function() {
  asm(".section .xdata,\"dr\"\n"
      ".p2align 2\n"
      "fakes_game_listed_unwind:\n"
      ".byte 1, 0, 0, 0\n"
      ".section .pdata,\"dr\"\n"
      ".p2align 2\n"
      ".rva __ImageBase + %c0, __ImageBase + %c1, fakes_game_listed_unwind\n"
      ".section .text$fakes_listed,\"x\"\n"
      :
      : "i"(listed.begin), "i"(listed.end));
}
#endif

std::uintptr_t module_base = 0;

std::byte* at(std::uintptr_t offset) { return reinterpret_cast<std::byte*>(module_base + offset); }
std::byte* image() { return at(0); }

// Counters may be read by another thread than the one counting.
std::uint64_t count(std::byte* object, common::Field<std::uint64_t> counter) {
  return std::atomic_ref(*reinterpret_cast<std::uint64_t*>(object + counter.offset))
             .fetch_add(1, std::memory_order_relaxed) +
         1;
}

// ---- engine.dll --------------------------------------------------------

std::byte* client_slot(std::size_t slot) { return at(engine::client_array.offset + slot * engine::client_stride); }

bool is_client_slot(const void* address) {
  const auto first = reinterpret_cast<std::uintptr_t>(client_slot(0));
  const auto candidate = reinterpret_cast<std::uintptr_t>(address);
  return candidate >= first && candidate < first + engine::client_count * engine::client_stride &&
         (candidate - first) % engine::client_stride == 0;
}

// Claims the first free slot for a connecting client and runs the connect
// function on it, through its address, as the engine does; null when full.
void* connect_new_client(const char* name, std::int32_t team, bool bot) {
  for (std::size_t slot = 0; slot < engine::client_count; ++slot) {
    std::byte* client = client_slot(slot);
    if (client_fields::signon.read(client) != 0) continue;
    const auto name_field = client_fields::name.in(client);
    std::memset(name_field.data(), 0, name_field.size());
    std::memcpy(name_field.data(), name, strnlen(name, name_field.size() - 1));  // the engine keeps a terminator
    fakes::layout::engine::client_team.write(client, team);
    client_fields::fake_player.write(client, bot ? 1 : 0);
    client_fields::signon.write(client, 1);  // Challenge: taken, not yet connected
    engine::some_sub_func_connect.at(module_base)(client, engine::server.at(module_base));
    return client;
  }
  return nullptr;
}

std::uintptr_t PLATFORM_MSABI connect_client(void* client, void* /*context*/) {
  const std::uint64_t calls = count(image(), fakes::layout::engine::connect_calls);
  if (is_client_slot(client)) {
    std::byte* fields = static_cast<std::byte*>(client);
    if (client_fields::signon.read(fields) == 1) {
      client_fields::signon.write(fields, 2);  // Connected
    }
  }
  return calls;
}

void* PLATFORM_MSABI create_fake_client(void* server_object, const char* name, const char* /*empty*/,
                                        const char* /*same_empty*/, std::int32_t team, std::int32_t /*zero*/) {
  if (server_object != engine::server.at(module_base) || name == nullptr) return nullptr;
  return connect_new_client(name, team, true);
}

void* PLATFORM_MSABI connect_human(const char* name, std::int32_t team) {
  if (name == nullptr) return nullptr;
  return connect_new_client(name, team, false);
}

// Frees the slot, as far as the image holds it; the engine keeps its edict.
void PLATFORM_MSABI disconnect_client(void* client) {
  if (!is_client_slot(client)) return;
  std::byte* fields = static_cast<std::byte*>(client);
  const auto edict = client_fields::edict.read(fields);
  const std::uintptr_t slot_offset = reinterpret_cast<std::uintptr_t>(client) - module_base;
  std::memset(fields, 0, std::min<std::uintptr_t>(engine::client_stride, engine_image_end - slot_offset));
  client_fields::edict.write(fields, edict);
}

void start_engine() {
  fakes::layout::engine::server_max_clients.write(at(engine::server.offset),
                                                  static_cast<std::int32_t>(engine::client_count));
  if constexpr (!small_engine_image) {
    const void* slot_0 = client_slot(0);
    std::memcpy(at(engine::game_clients.offset), &slot_0, sizeof slot_0);
  }
  for (std::size_t slot = 0; slot < engine::client_count; ++slot) {
    client_fields::edict.write(client_slot(slot), static_cast<std::uint16_t>(slot + 1));
  }
}

// ---- server.dll --------------------------------------------------------

std::byte* player_entity(std::size_t slot) {
  return at(fakes::layout::server::players + slot * fakes::layout::server::player_stride);
}

std::byte* existing_player(std::int32_t index) {
  if (index < 1 || index > static_cast<std::int32_t>(engine::client_count)) return nullptr;
  std::byte* player = player_entity(static_cast<std::size_t>(index - 1));
  return fakes::layout::server::player_exists.read(player) != 0 ? player : nullptr;
}

void PLATFORM_MSABI attach_engine(std::uintptr_t engine_base) {
  fakes::layout::server::engine_base.write(image(), engine_base);
}

// The client of edict n sits in engine slot n - 1 and becomes player n.
void PLATFORM_MSABI client_fully_connected(void* /*null*/, std::uint16_t edict, bool /*fully*/) {
  const std::uintptr_t engine_base = fakes::layout::server::engine_base.read(image());
  const std::size_t number = edict;
  if (engine_base == 0 || number < 1 || number > engine::client_count) return;
  const std::size_t slot = number - 1;
  std::byte* client =
      reinterpret_cast<std::byte*>(engine_base + engine::client_array.offset + slot * engine::client_stride);
  client_fields::signon.write(client, 8);  // Full

  std::byte* player = player_entity(slot);
  std::memset(player, 0, fakes::layout::server::player_stride);
  fakes::layout::server::player_exists.write(player, 1);
  player_fields::index.write(player, edict);
  player_fields::team.write(player, fakes::layout::engine::client_team.read(client));
  std::memcpy(player_fields::clan_tag.in(player).data(), client_fields::clan_tag.in(client).data(),
              player_fields::clan_tag.size);
}

void PLATFORM_MSABI remove_player(std::int32_t index) {
  if (std::byte* player = existing_player(index)) std::memset(player, 0, fakes::layout::server::player_stride);
}

void* PLATFORM_MSABI player_by_index(std::int32_t index) { return existing_player(index); }

void PLATFORM_MSABI run_null_command(void* player) {
  for (std::size_t slot = 0; slot < engine::client_count; ++slot) {
    if (player == player_entity(slot) && existing_player(static_cast<std::int32_t>(slot + 1)) != nullptr) {
      count(player_entity(slot), fakes::layout::server::player_null_commands);
      return;
    }
  }
  count(image(), fakes::layout::server::stray_null_commands);
}

std::uintptr_t PLATFORM_MSABI run_usercmds(std::uint8_t flag) {
  fakes::layout::server::last_usercmd_flag.write(image(), flag);
  return count(image(), fakes::layout::server::usercmd_calls);
}

// The game's functions have the signatures the plugin and the simulated
// server call them with.
static_assert(std::is_same_v<decltype(&create_fake_client), decltype(engine::create_fake_client)::Type>);
static_assert(std::is_same_v<decltype(&connect_client), decltype(engine::some_sub_func_connect)::Type>);
static_assert(std::is_same_v<decltype(&client_fully_connected), decltype(server::client_fully_connected)::Type>);
static_assert(std::is_same_v<decltype(&player_by_index), decltype(server::player_by_index)::Type>);
static_assert(std::is_same_v<decltype(&run_null_command), decltype(server::run_null_command)::Type>);
static_assert(std::is_same_v<decltype(&run_usercmds), decltype(server::some_run_usercmd_func)::Type>);
static_assert(std::is_same_v<decltype(&connect_human), decltype(fakes::layout::engine::connect_human)::Type>);
static_assert(std::is_same_v<decltype(&disconnect_client), decltype(fakes::layout::engine::disconnect_client)::Type>);
static_assert(std::is_same_v<decltype(&attach_engine), decltype(fakes::layout::server::attach_engine)::Type>);
static_assert(std::is_same_v<decltype(&remove_player), decltype(fakes::layout::server::remove_player)::Type>);

// ---- machine code at the offsets ---------------------------------------

void place(std::uintptr_t offset, std::initializer_list<std::uint8_t> code) {
  std::memcpy(at(offset), code.begin(), code.size());
}
template <class Function>
void place_address(std::uintptr_t offset, Function* function) {
  std::memcpy(at(offset), &function, sizeof function);
}

// Makes the pages holding [offset, offset + size) read-only and executable,
// as a module's code is; false when the system refuses.
bool protect_code(std::uintptr_t offset, std::size_t size) {
  const std::uintptr_t first = (module_base + offset) & ~(page - 1);
  const std::uintptr_t end = (module_base + offset + size + page - 1) & ~(page - 1);
#if defined(_WIN32)
  DWORD previous = 0;
  if (!VirtualProtect(reinterpret_cast<void*>(first), end - first, PAGE_EXECUTE_READ, &previous)) return false;
  return FlushInstructionCache(GetCurrentProcess(), reinterpret_cast<void*>(first), end - first) != 0;
#else
  return mprotect(reinterpret_cast<void*>(first), end - first, PROT_READ | PROT_EXEC) == 0;
#endif
}

struct CodeRange {
  std::uintptr_t offset;
  std::size_t size;
};

// 48 B8 imm64   movabs rax, implementation
// FF E0         jmp    rax
// Arguments and the return address stay as the caller left them.
template <class Function>
CodeRange place_jump(std::uintptr_t offset, Function* implementation) {
  place(offset, {0x48, 0xB8});
  place_address(offset + 2, implementation);
  place(offset + 10, {0xFF, 0xE0});
  return {offset, 12};
}

// Natively nothing stops the game's threads while a hook target is patched:
// the patcher's one aligned store is safe only for a thread that is never
// between two instructions inside the five bytes it replaces. So there the
// hook targets open with one 5-byte nop, as hot-patchable functions do. The
// Windows build keeps the compiler-style prologue, whose running threads the
// patcher suspends and moves into the trampoline.
std::uintptr_t place_hot_patch_nop(std::uintptr_t offset) {
#if defined(_WIN32)
  return offset;
#else
  place(offset, {0x0F, 0x1F, 0x44, 0x00, 0x00});  // nop dword [rax + rax]
  return offset + 5;
#endif
}

// The connect function, shaped like compiled code, with a RIP-relative load
// among its first 14 bytes:
// +00 53                    push rbx
// +01 48 83 EC 20           sub  rsp, 0x20
// +05 48 8B 05 0C 00 00 00  mov  rax, [rip + 0x0C]   ; the address at +18
// +0C FF D0                 call rax
// +0E 48 83 C4 20           add  rsp, 0x20
// +12 5B                    pop  rbx
// +13 C3                    ret
// +14 CC CC CC CC           int3 padding
// +18 imm64                 connect_client
CodeRange place_connect_function(std::uintptr_t start) {
  const std::uintptr_t offset = place_hot_patch_nop(start);
  place(offset, {0x53, 0x48, 0x83, 0xEC, 0x20, 0x48, 0x8B, 0x05, 0x0C, 0x00, 0x00, 0x00,
                 0xFF, 0xD0, 0x48, 0x83, 0xC4, 0x20, 0x5B, 0xC3, 0xCC, 0xCC, 0xCC, 0xCC});
  place_address(offset + 0x18, &connect_client);
  return {start, offset + 0x20 - start};
}

// The user-command function, shaped like compiled code with a frame pointer:
// +00 55                    push rbp
// +01 48 89 E5              mov  rbp, rsp
// +04 48 83 EC 20           sub  rsp, 0x20
// +08 48 B8 imm64           movabs rax, run_usercmds
// +12 FF D0                 call rax
// +14 C9                    leave
// +15 C3                    ret
CodeRange place_usercmd_function(std::uintptr_t start) {
  const std::uintptr_t offset = place_hot_patch_nop(start);
  place(offset, {0x55, 0x48, 0x89, 0xE5, 0x48, 0x83, 0xEC, 0x20, 0x48, 0xB8});
  place_address(offset + 0x0A, &run_usercmds);
  place(offset + 0x12, {0xFF, 0xD0, 0xC9, 0xC3});
  return {start, offset + 0x16 - start};
}

// The bytes from the base that the system maps for the module.
std::uintptr_t mapped_image_size(std::uintptr_t base) {
#if defined(_WIN32)
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + static_cast<std::uintptr_t>(dos->e_lfanew));
  return nt->OptionalHeader.SizeOfImage;
#else
  struct Search {
    std::uintptr_t base;
    std::uintptr_t size;
  } search{base, 0};
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t /*size*/, void* data) {
        auto& wanted = *static_cast<Search*>(data);
        if (info->dlpi_addr != wanted.base) return 0;
        for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& segment = info->dlpi_phdr[i];
          if (segment.p_type == PT_LOAD) wanted.size = std::max(wanted.size, segment.p_vaddr + segment.p_memsz);
        }
        return 1;
      },
      &search);
  return search.size;
#endif
}

// Null when the module is ready, else why it is not.
const char* start_module(std::uintptr_t base) {
  module_base = base;
  const std::uintptr_t area_start = reinterpret_cast<std::uintptr_t>(image_area) - base;
  if (area_start > reach().lowest) return "the image area starts above the lowest game offset";
#if defined(FAKES_GAME_IMAGE_AREA_START)
  if (area_start != FAKES_GAME_IMAGE_AREA_START) return "the image area is not where the listed function expects it";
#endif
  if (small_engine_image && mapped_image_size(base) >= engine::client_array.offset + engine::client_array.size) {
    return "the small engine image holds the whole client array";
  }

  // Every piece is written before its page stops being writable: code pages
  // hold nothing else, but may hold several pieces.
  const auto protect = [](std::initializer_list<CodeRange> code) {
    for (const CodeRange& range : code) {
      if (!protect_code(range.offset, range.size)) return "the system refused to make the code pages executable";
    }
    return static_cast<const char*>(nullptr);
  };
  switch (this_module) {
    case Module::Engine:
      start_engine();
      return protect({place_connect_function(engine::some_sub_func_connect.offset),
                      place_jump(engine::create_fake_client.offset, &create_fake_client),
                      place_jump(fakes::layout::engine::connect_human.offset, &connect_human),
                      place_jump(fakes::layout::engine::disconnect_client.offset, &disconnect_client)});
    case Module::Server:
      return protect({place_jump(server::client_fully_connected.offset, &client_fully_connected),
                      place_jump(server::player_by_index.offset, &player_by_index),
                      place_usercmd_function(server::some_run_usercmd_func.offset),
                      place_jump(server::run_null_command.offset, &run_null_command),
                      place_jump(fakes::layout::server::attach_engine.offset, &attach_engine),
                      place_jump(fakes::layout::server::remove_player.offset, &remove_player)});
    case Module::Client:
    case Module::Matsys: break;
  }
  return nullptr;
}

void report(const char* problem) {
  std::fprintf(stderr, "fake game module: %s\n", problem);
  std::fflush(stderr);
}

}  // namespace

#if defined(_WIN32)
// A module that cannot start fails its load.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  if (const char* problem = start_module(reinterpret_cast<std::uintptr_t>(instance))) {
    report(problem);
    return FALSE;
  }
  return TRUE;
}
#else
// A constructor cannot fail the load: a module that cannot start ends the
// process before anything runs on it.
__attribute__((constructor)) static void start_this_module() {
  Dl_info info{};
  const char* problem = dladdr(static_cast<const void*>(image_area), &info) == 0
                            ? "cannot find the module's base"
                            : start_module(reinterpret_cast<std::uintptr_t>(info.dli_fbase));
  if (problem != nullptr) {
    report(problem);
    std::abort();
  }
}
#endif
