// One of the game's modules for the simulated server: machine code at the
// game's offsets, in the module's file as a compiler and linker leave it,
// and a zero-filled image area above it that holds the game's objects. The
// same source builds engine.dll, server.dll, client.dll and
// materialsystem_dx11.dll; FAKES_GAME_MODULE names which one this is.
// FAKES_GAME_BUILD, when given, names another build of the game
// (fakes/game_builds.h), whose module no longer fits the offsets the plugin
// knows: a function listed around one of them (when the build is made with
// FAKES_GAME_LISTS_FUNCTION), an engine image that ends inside the client
// array, every offset moved, the client objects laid out anew, one
// function's code twice, or the code and the objects moved apart.
//
// The engine and server modules are linked with a script that places the
// code area (section .fakes_code) at FAKES_GAME_CODE_AREA_START from the
// base and the object area (.fakes_data, no file bytes) right after it.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <link.h>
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
namespace layout = fakes::layout;

using fakes::GameBuild;

enum class Module { Engine, Server, Client, Matsys };
constexpr Module this_module = Module::FAKES_GAME_MODULE;

#if defined(FAKES_GAME_BUILD)
constexpr GameBuild this_build = GameBuild::FAKES_GAME_BUILD;
#else
constexpr GameBuild this_build = GameBuild::Ordinary;
#endif

constexpr std::size_t page = 0x1000;

using corvane::offsets::OffsetKind;

// Where an offset of the ordinary build lies in this one: a function's or
// an object's, or those of a declaration or a field of the image.
constexpr std::uintptr_t offset_of(OffsetKind kind, std::uintptr_t ordinary_offset) {
  return fakes::offset_in(this_build, kind, ordinary_offset);
}
constexpr std::uintptr_t object_offset(std::uintptr_t ordinary_offset) {
  return offset_of(OffsetKind::Data, ordinary_offset);
}
template <class Offset>
constexpr std::uintptr_t offset_of(const Offset& declaration) {
  return offset_of(Offset::kind, declaration.offset);
}
template <class T>
constexpr std::uintptr_t offset_of(const common::Field<T>& field) {
  return object_offset(field.offset);
}

// The engine's client objects in this build.
constexpr fakes::ClientLayout clients = fakes::client_layout(this_build);
constexpr common::TextField<client_fields::name.size> client_name{clients.name_offset};
constexpr std::uintptr_t client_array = offset_of(engine::client_array);
static_assert(client_name.end() <= client_fields::signon.offset && client_name.offset >= client_fields::edict.end(),
              "the name lies clear of the other fields of a client");
static_assert(clients.stride >= layout::engine::client_team.end() && clients.stride % 8 == 0);
static_assert(client_array + engine::client_count * clients.stride <= offset_of(engine::game_clients),
              "the client array ends below game_clients");

// The small engine image ends a page after the start of the last client
// slot: past every field the fake game touches in a slot, short of the slot's
// end, and so short of everything the plugin expects above the client array.
constexpr std::uintptr_t last_client_slot = client_array + (engine::client_count - 1) * clients.stride;
constexpr std::uintptr_t small_engine_image_end = (last_client_slot + 2 * page - 1) & ~(page - 1);
static_assert(small_engine_image_end > last_client_slot + layout::engine::client_team.end());
static_assert(small_engine_image_end < client_array + engine::client_array.size);
static_assert(object_offset(layout::engine::connect_calls.end()) <= small_engine_image_end);

constexpr bool small_engine_image = this_module == Module::Engine && this_build == GameBuild::SmallEngineImage;

using corvane::offsets::GameModule;
using corvane::offsets::offset_table;

// The plugin's rows of a module, each whole inside an image that ends at
// `image_end`.
constexpr bool rows_fit(GameModule module, std::uintptr_t image_end) {
  for (const auto& row : offset_table) {
    if (row.module == module && offset_of(row.kind, row.offset) + row.size > image_end) return false;
  }
  return true;
}
static_assert(rows_fit(GameModule::Engine, layout::engine::image_end));
static_assert(rows_fit(GameModule::Server, layout::server::image_end));

// The engine writes the address of slot 0 into game_clients.
static_assert(offset_of(engine::game_clients) + sizeof(void*) <= layout::engine::image_end);
static_assert(object_offset(layout::engine::connect_calls.end()) <= layout::engine::image_end);
static_assert(object_offset(layout::server::players) + engine::client_count * layout::server::player_stride <=
              layout::server::image_end);
static_assert(player_fields::clan_tag.end() <= layout::server::player_stride);
static_assert(player_fields::clan_tag.size == client_fields::clan_tag.size);

// The offset that a build's listed function lies around.
constexpr std::uintptr_t listed_offset() {
  switch (this_build) {
    case GameBuild::UsercmdInsideFunction: return server::some_run_usercmd_func.offset;
    case GameBuild::DataInsideFunction: return engine::server.offset;
    case GameBuild::Ordinary:
    case GameBuild::SmallEngineImage:
    case GameBuild::Moved:
    case GameBuild::LayoutChanged:
    case GameBuild::Ambiguous:
    case GameBuild::Rebuilt: break;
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
// The function at the user-command offset is listed with its own extent,
// unless the build lists one around it instead.
constexpr int usercmd_listed = this_build == GameBuild::UsercmdInsideFunction ? 0 : 1;

// Where the ambiguous build's server module copies the user-command
// function; nowhere in the others.
constexpr std::uintptr_t usercmd_copy =
    this_module == Module::Server && this_build == GameBuild::Ambiguous ? fakes::ambiguous_copy_offset : 0;

// ---- the code and object areas ----------------------------------------

#if defined(FAKES_GAME_CODE_AREA_START)
constexpr std::uintptr_t code_area_start = FAKES_GAME_CODE_AREA_START;

// Room for the code of the function at the highest code offset.
constexpr std::uintptr_t last_function_room = 0x100;

constexpr std::uintptr_t align_to_page(std::uintptr_t offset) { return (offset + page - 1) & ~(page - 1); }

struct Areas {
  std::uintptr_t lowest_code;
  std::uintptr_t code_end;  // where the object area starts
  std::uintptr_t lowest_object;
  std::uintptr_t image_end;
};
constexpr Areas areas() {
  if constexpr (this_module == Module::Engine) {
    return {offset_of(engine::some_sub_func_connect),
            align_to_page(offset_of(layout::engine::disconnect_client) + last_function_room),
            offset_of(layout::engine::connect_calls),
            small_engine_image ? small_engine_image_end : layout::engine::image_end};
  } else {
    return {offset_of(server::client_fully_connected),
            align_to_page(offset_of(layout::server::remove_player) + last_function_room),
            offset_of(layout::server::engine_base), layout::server::image_end};
  }
}
static_assert(code_area_start % page == 0 && code_area_start <= areas().lowest_code);
static_assert(areas().code_end <= areas().lowest_object, "the objects lie above the code");
static_assert(this_module == Module::Server || offset_of(engine::server) >= areas().code_end);
static_assert(usercmd_copy == 0 || (usercmd_copy >= offset_of(server::some_run_usercmd_func) + last_function_room &&
                                    usercmd_copy + last_function_room <= offset_of(server::run_null_command)),
              "the copy lies clear of the functions around it");

// The statements that lay out the areas sit in a function without code of
// its own. Its unwind entry (PE) is closed before the game's functions, which
// have their own, and opened again for the compiler to close.
#if defined(_WIN32)
#define FAKES_AREAS_FUNCTION_SECTION ".text$fakes_game_areas"
#define FAKES_AREAS_ENTER "ud2\n.seh_endproc\n"
#define FAKES_AREAS_LEAVE \
  ".section .text$fakes_game_areas,\"x\"\n.seh_proc fakes_game_lay_out_areas\n.seh_endprologue\n"
#define FAKES_CODE_SECTION ".section .fakes_code,\"xr\"\n"
#define FAKES_DATA_SECTION ".section .bss$fakes_data,\"bw\"\n"
// A function with unwind information (an exception-directory entry), and
// its prologue's steps; a leaf function has none.
#define FAKES_FUNCTION_MACROS                                                                        \
  ".macro fg_function name, listed=1\n.set fg_listed, \\listed\n.if fg_listed\n.seh_proc \\name\n"   \
  ".endif\n\\name:\n.endm\n"                                                                         \
  ".macro fg_leaf name\n.set fg_listed, 0\n\\name:\n.endm\n"                                         \
  ".macro fg_push reg\npush %%\\reg\n.if fg_listed\n.seh_pushreg %%\\reg\n.endif\n.endm\n"           \
  ".macro fg_frame\nmov %%rsp, %%rbp\n.if fg_listed\n.seh_setframe %%rbp, 0\n.endif\n.endm\n"        \
  ".macro fg_alloc size\nsub $\\size, %%rsp\n.if fg_listed\n.seh_stackalloc \\size\n.endif\n.endm\n" \
  ".macro fg_end_prologue\n.if fg_listed\n.seh_endprologue\n.endif\n.endm\n"                         \
  ".macro fg_end name\n.if fg_listed\n.seh_endproc\n.endif\n.endm\n"
#define FAKES_HOT_PATCH_NOP ".byte 0x66, 0x90\n"  // xchg ax, ax
#else
#define FAKES_AREAS_FUNCTION_SECTION ".text.fakes_game_areas"
#define FAKES_AREAS_ENTER ""
#define FAKES_AREAS_LEAVE ".popsection\n"
#define FAKES_CODE_SECTION ".section .fakes_code,\"ax\",@progbits\n"
#define FAKES_DATA_SECTION ".pushsection .fakes_data,\"aw\",@nobits\n"
// A function as a sized function symbol: leaf or not, listed unless told.
#define FAKES_FUNCTION_MACROS                                                                       \
  ".macro fg_function name, listed=1\n.set fg_listed, \\listed\n.type \\name, @function\n\\name:\n" \
  ".endm\n"                                                                                         \
  ".macro fg_leaf name\nfg_function \\name\n.endm\n"                                                \
  ".macro fg_push reg\npush %%\\reg\n.endm\n"                                                       \
  ".macro fg_frame\nmov %%rsp, %%rbp\n.endm\n"                                                      \
  ".macro fg_alloc size\nsub $\\size, %%rsp\n.endm\n"                                               \
  ".macro fg_end_prologue\n.endm\n"                                                                 \
  ".macro fg_end name\n.if fg_listed\n.size \\name, . - \\name\n.endif\n.endm\n"
#define FAKES_HOT_PATCH_NOP ".byte 0x0F, 0x1F, 0x44, 0x00, 0x00\n"  // nop dword [rax + rax]
#endif

// The start of both areas: the object area holds no file bytes, the code
// area's gaps are zeros. No hook target has padding (int3 or nop) above it,
// where a hot patch would fit.
#define FAKES_AREAS_BEGIN                                        \
  FAKES_AREAS_ENTER FAKES_FUNCTION_MACROS FAKES_DATA_SECTION     \
      ".p2align 12\n"                                            \
      "fakes_game_object_area:\n"                                \
      ".space %c[image_end] - %c[code_end]\n" FAKES_CODE_SECTION \
      ".p2align 12\n"                                            \
      "fakes_game_code_area:\n"
#define FAKES_AREAS_END ".org %c[code_end] - %c[area]\n" FAKES_AREAS_LEAVE
#define FAKES_CODE_AT(offset) ".org %c[" offset "] - %c[area]\n"
#define FAKES_OBJECT(name, offset) \
  ".set fakes_game_" name ", fakes_game_object_area + (%c[" offset "] - %c[code_end])\n"

#endif

// The game's own code, called by these labels from the game's functions:
// what takes more than a few instructions. The Microsoft ABI, as the game's
// functions are called with.
void* PLATFORM_MSABI connect_new_client(const char* name, std::int32_t team,
                                        bool bot) asm("fakes_game_connect_new_client_body");
void PLATFORM_MSABI connect_client(void* client, std::byte* first_slot) asm("fakes_game_connect_client_body");
void PLATFORM_MSABI disconnect_client(void* client, std::byte* first_slot) asm("fakes_game_disconnect_client_body");
void PLATFORM_MSABI client_fully_connected(std::uintptr_t engine_base,
                                           std::uint16_t edict) asm("fakes_game_client_fully_connected_body");
void PLATFORM_MSABI remove_player(std::byte* player) asm("fakes_game_remove_player_body");
void PLATFORM_MSABI run_null_command(std::byte* player,
                                     std::byte* first_player) asm("fakes_game_run_null_command_body");

std::uintptr_t module_base = 0;

std::byte* at(std::uintptr_t offset) { return reinterpret_cast<std::byte*>(module_base + offset); }
std::byte* image() { return at(0); }

// A field of the module's image, from its base, in this build.
template <class T>
constexpr common::Field<T> image_field(common::Field<T> ordinary) {
  return {offset_of(ordinary)};
}

// Counters may be read by another thread than the one counting.
void count(std::byte* object, common::Field<std::uint64_t> counter) {
  std::atomic_ref(*reinterpret_cast<std::uint64_t*>(object + counter.offset)).fetch_add(1, std::memory_order_relaxed);
}

// ---- engine.dll --------------------------------------------------------

std::byte* client_slot(std::size_t slot) { return at(client_array + slot * clients.stride); }

bool is_client_slot(const std::byte* first_slot, const void* address) {
  const auto first = reinterpret_cast<std::uintptr_t>(first_slot);
  const auto candidate = reinterpret_cast<std::uintptr_t>(address);
  return candidate >= first && candidate < first + engine::client_count * clients.stride &&
         (candidate - first) % clients.stride == 0;
}

// Claims the first free slot for a connecting client and runs the connect
// function on it, through its address, as the engine does; null when full.
[[gnu::used]] void* PLATFORM_MSABI connect_new_client(const char* name, std::int32_t team, bool bot) {
  for (std::size_t slot = 0; slot < engine::client_count; ++slot) {
    std::byte* client = client_slot(slot);
    if (client_fields::signon.read(client) != 0) continue;
    const auto name_field = client_name.in(client);
    std::memset(name_field.data(), 0, name_field.size());
    std::memcpy(name_field.data(), name, strnlen(name, name_field.size() - 1));  // the engine keeps a terminator
    layout::engine::client_team.write(client, team);
    client_fields::fake_player.write(client, bot ? 1 : 0);
    client_fields::signon.write(client, 1);  // Challenge: taken, not yet connected
    const auto connect = reinterpret_cast<engine::ConnectFn>(at(offset_of(engine::some_sub_func_connect)));
    connect(client, at(offset_of(engine::server)));
    return client;
  }
  return nullptr;
}

[[gnu::used]] void PLATFORM_MSABI connect_client(void* client, std::byte* first_slot) {
  if (!is_client_slot(first_slot, client)) return;
  std::byte* fields = static_cast<std::byte*>(client);
  if (client_fields::signon.read(fields) == 1) client_fields::signon.write(fields, 2);  // Connected
}

// Frees the slot, as far as the image holds it; the engine keeps its edict.
[[gnu::used]] void PLATFORM_MSABI disconnect_client(void* client, std::byte* first_slot) {
  if (!is_client_slot(first_slot, client)) return;
  std::byte* fields = static_cast<std::byte*>(client);
  const auto edict = client_fields::edict.read(fields);
  const std::uintptr_t slot_offset = reinterpret_cast<std::uintptr_t>(client) - module_base;
  const std::uintptr_t image_end = small_engine_image ? small_engine_image_end : layout::engine::image_end;
  std::memset(fields, 0, std::min<std::uintptr_t>(clients.stride, image_end - slot_offset));
  client_fields::edict.write(fields, edict);
}

void start_engine() {
  layout::engine::server_max_clients.write(at(offset_of(engine::server)),
                                           static_cast<std::int32_t>(engine::client_count));
  if constexpr (!small_engine_image) {
    const void* slot_0 = client_slot(0);
    std::memcpy(at(offset_of(engine::game_clients)), &slot_0, sizeof slot_0);
  }
  for (std::size_t slot = 0; slot < engine::client_count; ++slot) {
    client_fields::edict.write(client_slot(slot), static_cast<std::uint16_t>(slot + 1));
  }
}

// ---- server.dll --------------------------------------------------------

std::byte* player_entity(std::size_t slot) {
  return at(object_offset(layout::server::players) + slot * layout::server::player_stride);
}

// The client of edict n sits in engine slot n - 1 and becomes player n.
[[gnu::used]] void PLATFORM_MSABI client_fully_connected(std::uintptr_t engine_base, std::uint16_t edict) {
  const std::size_t slot = edict - 1u;
  std::byte* client = reinterpret_cast<std::byte*>(engine_base + client_array + slot * clients.stride);
  client_fields::signon.write(client, 8);  // Full

  std::byte* player = player_entity(slot);
  std::memset(player, 0, layout::server::player_stride);
  layout::server::player_exists.write(player, 1);
  player_fields::index.write(player, edict);
  player_fields::team.write(player, layout::engine::client_team.read(client));
  std::memcpy(player_fields::clan_tag.in(player).data(), client_fields::clan_tag.in(client).data(),
              player_fields::clan_tag.size);
}

[[gnu::used]] void PLATFORM_MSABI remove_player(std::byte* player) {
  std::memset(player, 0, layout::server::player_stride);
}

[[gnu::used]] void PLATFORM_MSABI run_null_command(std::byte* player, std::byte* first_player) {
  const auto first = reinterpret_cast<std::uintptr_t>(first_player);
  const auto candidate = reinterpret_cast<std::uintptr_t>(player);
  const bool in_range = candidate >= first && candidate < first + engine::client_count * layout::server::player_stride;
  if (in_range && (candidate - first) % layout::server::player_stride == 0 &&
      layout::server::player_exists.read(player) != 0) {
    count(player, layout::server::player_null_commands);
    return;
  }
  count(image(), image_field(layout::server::stray_null_commands));
}

// ---- the game's functions at their offsets -------------------------------

#if defined(FAKES_GAME_CODE_AREA_START)
// Each function is shaped like compiled code: a prologue the hooking
// facility relocates, the game's objects reached through RIP-relative
// operands, calls of the game's own code above. Arguments and results as
// the Microsoft ABI passes them.

// (client, context) -> the runs of the connect function so far
#define FAKES_ENGINE_CONNECT                                         \
  FAKES_CODE_AT("connect")                                           \
  "fg_function fakes_game_SomeSubFunc_Connect\n" FAKES_HOT_PATCH_NOP \
  "lea fakes_game_client_array(%%rip), %%rax\n"                      \
  "fg_push rbx\n"                                                    \
  "fg_alloc 0x20\n"                                                  \
  "fg_end_prologue\n"                                                \
  "mov %%rax, %%rdx\n"                                               \
  "mov $1, %%ebx\n"                                                  \
  "lock xadd %%rbx, fakes_game_connect_calls(%%rip)\n"               \
  "call fakes_game_connect_client_body\n"                            \
  "lea 1(%%rbx), %%rax\n"                                            \
  "add $0x20, %%rsp\n"                                               \
  "pop %%rbx\n"                                                      \
  "ret\n"                                                            \
  "fg_end fakes_game_SomeSubFunc_Connect\n"

// (server, name, "", "", team, 0) -> the bot's client, or null
#define FAKES_ENGINE_CREATE_FAKE_CLIENT          \
  FAKES_CODE_AT("create_fake_client")            \
  "fg_function fakes_game_create_fake_client\n"  \
  "fg_alloc 0x28\n"                              \
  "fg_end_prologue\n"                            \
  "lea fakes_game_server_object(%%rip), %%rax\n" \
  "cmp %%rax, %%rcx\n"                           \
  "jne 1f\n"                                     \
  "test %%rdx, %%rdx\n"                          \
  "je 1f\n"                                      \
  "mov %%rdx, %%rcx\n"                           \
  "mov 0x50(%%rsp), %%edx\n" /* the team */      \
  "mov $1, %%r8d\n"          /* a bot */         \
  "call fakes_game_connect_new_client_body\n"    \
  "add $0x28, %%rsp\n"                           \
  "ret\n"                                        \
  "1: xor %%eax, %%eax\n"                        \
  "add $0x28, %%rsp\n"                           \
  "ret\n"                                        \
  "fg_end fakes_game_create_fake_client\n"

// (name, team) -> the human's client, or null: none before the engine has
// filled game_clients, which an image too small to hold it never does.
#define FAKES_ENGINE_CONNECT_HUMAN            \
  FAKES_CODE_AT("connect_human")              \
  "fg_function fakes_game_connect_human\n"    \
  "fg_alloc 0x28\n"                           \
  "fg_end_prologue\n"                         \
  ".if %c[holds_game_clients]\n"              \
  "cmpq $0, fakes_game_game_clients(%%rip)\n" \
  "je 1f\n"                                   \
  ".endif\n"                                  \
  "test %%rcx, %%rcx\n"                       \
  "je 1f\n"                                   \
  "xor %%r8d, %%r8d\n" /* no bot */           \
  "call fakes_game_connect_new_client_body\n" \
  "add $0x28, %%rsp\n"                        \
  "ret\n"                                     \
  "1: xor %%eax, %%eax\n"                     \
  "add $0x28, %%rsp\n"                        \
  "ret\n"                                     \
  "fg_end fakes_game_connect_human\n"

// (client)
#define FAKES_ENGINE_DISCONNECT_CLIENT          \
  FAKES_CODE_AT("disconnect_client")            \
  "fg_leaf fakes_game_disconnect_client\n"      \
  "lea fakes_game_client_array(%%rip), %%rdx\n" \
  "jmp fakes_game_disconnect_client_body\n"     \
  "fg_end fakes_game_disconnect_client\n"

// (null, edict, fully)
#define FAKES_SERVER_CLIENT_FULLY_CONNECTED         \
  FAKES_CODE_AT("client_fully_connected")           \
  "fg_function fakes_game_client_fully_connected\n" \
  "fg_alloc 0x28\n"                                 \
  "fg_end_prologue\n"                               \
  "mov fakes_game_engine_base(%%rip), %%rcx\n"      \
  "test %%rcx, %%rcx\n"                             \
  "je 1f\n"                                         \
  "movzwl %%dx, %%edx\n"                            \
  "lea -1(%%rdx), %%eax\n"                          \
  "cmp %[last_slot], %%eax\n"                       \
  "ja 1f\n"                                         \
  "call fakes_game_client_fully_connected_body\n"   \
  "1: add $0x28, %%rsp\n"                           \
  "ret\n"                                           \
  "fg_end fakes_game_client_fully_connected\n"

// (index) -> the player, or null
#define FAKES_SERVER_PLAYER_BY_INDEX       \
  FAKES_CODE_AT("player_by_index")         \
  "fg_leaf fakes_game_player_by_index\n"   \
  "lea -1(%%rcx), %%eax\n"                 \
  "cmp %[last_slot], %%eax\n"              \
  "ja 1f\n"                                \
  "imul %[player_stride], %%rax, %%rax\n"  \
  "lea fakes_game_players(%%rip), %%rdx\n" \
  "add %%rdx, %%rax\n"                     \
  "cmpb $0, %c[player_exists](%%rax)\n"    \
  "je 1f\n"                                \
  "ret\n"                                  \
  "1: xor %%eax, %%eax\n"                  \
  "ret\n"                                  \
  "fg_end fakes_game_player_by_index\n"

// (flag) -> the runs of the user-command function so far. `reach` is how far
// from the function this code lies, and so how far its objects' addresses
// are taken from theirs: a copy elsewhere holds the same bytes.
#define FAKES_USERCMD_CODE(name, listed, reach)            \
  "fg_function " name ", " listed "\n" FAKES_HOT_PATCH_NOP \
  "fg_push rbp\n"                                          \
  "fg_frame\n"                                             \
  "fg_alloc 0x20\n"                                        \
  "fg_end_prologue\n"                                      \
  "mov %%cl, fakes_game_last_usercmd_flag + " reach        \
  "(%%rip)\n"                                              \
  "mov $1, %%eax\n"                                        \
  "lock xadd %%rax, fakes_game_usercmd_calls + " reach     \
  "(%%rip)\n"                                              \
  "inc %%rax\n"                                            \
  "lea 0(%%rbp), %%rsp\n"                                  \
  "pop %%rbp\n"                                            \
  "ret\n"                                                  \
  "fg_end " name "\n"
#define FAKES_SERVER_USERCMD \
  FAKES_CODE_AT("usercmd") FAKES_USERCMD_CODE("fakes_game_SomeRunUsercmdFunc", "%c[usercmd_listed]", "0")
// The ambiguous build's second copy, never called.
#define FAKES_SERVER_USERCMD_COPY                        \
  ".if %c[usercmd_copy]\n" FAKES_CODE_AT("usercmd_copy") \
      FAKES_USERCMD_CODE("fakes_game_SomeRunUsercmdFunc_copy", "1", "(%c[usercmd_copy] - %c[usercmd])") ".endif\n"

// (player)
#define FAKES_SERVER_RUN_NULL_COMMAND         \
  FAKES_CODE_AT("run_null_command")           \
  "fg_function fakes_game_run_null_command\n" \
  "fg_alloc 0x28\n"                           \
  "fg_end_prologue\n"                         \
  "lea fakes_game_players(%%rip), %%rdx\n"    \
  "call fakes_game_run_null_command_body\n"   \
  "add $0x28, %%rsp\n"                        \
  "ret\n"                                     \
  "fg_end fakes_game_run_null_command\n"

// (engine base)
#define FAKES_SERVER_ATTACH_ENGINE             \
  FAKES_CODE_AT("attach_engine")               \
  "fg_leaf fakes_game_attach_engine\n"         \
  "mov %%rcx, fakes_game_engine_base(%%rip)\n" \
  "ret\n"                                      \
  "fg_end fakes_game_attach_engine\n"

// (index)
#define FAKES_SERVER_REMOVE_PLAYER         \
  FAKES_CODE_AT("remove_player")           \
  "fg_function fakes_game_remove_player\n" \
  "fg_alloc 0x28\n"                        \
  "fg_end_prologue\n"                      \
  "call fakes_game_player_by_index\n"      \
  "test %%rax, %%rax\n"                    \
  "je 1f\n"                                \
  "mov %%rax, %%rcx\n"                     \
  "call fakes_game_remove_player_body\n"   \
  "1: add $0x28, %%rsp\n"                  \
  "ret\n"                                  \
  "fg_end fakes_game_remove_player\n"

void lay_out_areas() asm("fakes_game_lay_out_areas");
[[gnu::naked, gnu::used, gnu::section(FAKES_AREAS_FUNCTION_SECTION)]] void lay_out_areas() {
  if constexpr (this_module == Module::Engine) {
    asm(FAKES_AREAS_BEGIN FAKES_OBJECT("server_object", "server") FAKES_OBJECT("client_array", "client_array")
            FAKES_OBJECT("game_clients", "game_clients") FAKES_OBJECT("connect_calls", "connect_calls")
                FAKES_ENGINE_CONNECT FAKES_ENGINE_CREATE_FAKE_CLIENT FAKES_ENGINE_CONNECT_HUMAN
                    FAKES_ENGINE_DISCONNECT_CLIENT FAKES_AREAS_END
        :
        : [area] "i"(code_area_start), [code_end] "i"(areas().code_end), [image_end] "i"(areas().image_end),
          [server] "i"(offset_of(engine::server)), [client_array] "i"(client_array),
          [game_clients] "i"(offset_of(engine::game_clients)), [holds_game_clients] "i"(!small_engine_image),
          [connect_calls] "i"(offset_of(layout::engine::connect_calls)),
          [connect] "i"(offset_of(engine::some_sub_func_connect)),
          [create_fake_client] "i"(offset_of(engine::create_fake_client)),
          [connect_human] "i"(offset_of(layout::engine::connect_human)),
          [disconnect_client] "i"(offset_of(layout::engine::disconnect_client)));
  } else {
    asm(FAKES_AREAS_BEGIN FAKES_OBJECT("engine_base", "engine_base") FAKES_OBJECT("usercmd_calls", "usercmd_calls")
            FAKES_OBJECT("last_usercmd_flag", "last_usercmd_flag") FAKES_OBJECT("players", "players")
                FAKES_SERVER_CLIENT_FULLY_CONNECTED FAKES_SERVER_PLAYER_BY_INDEX FAKES_SERVER_USERCMD
                    FAKES_SERVER_USERCMD_COPY FAKES_SERVER_RUN_NULL_COMMAND FAKES_SERVER_ATTACH_ENGINE
                        FAKES_SERVER_REMOVE_PLAYER FAKES_AREAS_END
        :
        : [area] "i"(code_area_start), [code_end] "i"(areas().code_end), [image_end] "i"(areas().image_end),
          [engine_base] "i"(offset_of(layout::server::engine_base)),
          [usercmd_calls] "i"(offset_of(layout::server::usercmd_calls)),
          [last_usercmd_flag] "i"(offset_of(layout::server::last_usercmd_flag)),
          [players] "i"(object_offset(layout::server::players)), [last_slot] "i"(engine::client_count - 1),
          [player_stride] "i"(layout::server::player_stride), [player_exists] "i"(layout::server::player_exists.offset),
          [usercmd_listed] "i"(usercmd_listed), [client_fully_connected] "i"(offset_of(server::client_fully_connected)),
          [player_by_index] "i"(offset_of(server::player_by_index)),
          [usercmd] "i"(offset_of(server::some_run_usercmd_func)), [usercmd_copy] "i"(usercmd_copy),
          [run_null_command] "i"(offset_of(server::run_null_command)),
          [attach_engine] "i"(offset_of(layout::server::attach_engine)),
          [remove_player] "i"(offset_of(layout::server::remove_player)));
  }
}
#endif

// ---- a listed function around a row ------------------------------------

#if defined(FAKES_GAME_LISTS_FUNCTION) && !defined(_WIN32)
// An ELF module lists its functions as sized function symbols. This one is
// defined against the area that holds its start.
[[gnu::used]] void list_function() {
  asm(".globl fakes_game_listed_function\n"
      ".type fakes_game_listed_function, @function\n"
      ".if %c[begin] < %c[code_end]\n"
      ".set fakes_game_listed_function, fakes_game_code_area + (%c[begin] - %c[area])\n"
      ".else\n"
      ".set fakes_game_listed_function, fakes_game_object_area + (%c[begin] - %c[code_end])\n"
      ".endif\n"
      ".size fakes_game_listed_function, %c[size]\n"
      :
      : [begin] "i"(listed.begin), [size] "i"(listed.end - listed.begin), [area] "i"(code_area_start),
        [code_end] "i"(areas().code_end));
}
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

#if defined(FAKES_GAME_CODE_AREA_START)
extern const std::byte code_area[] asm("fakes_game_code_area");
extern const std::byte object_area[] asm("fakes_game_object_area");

// Null when the areas lie where the code expects them, else why not.
const char* check_areas() {
  if (reinterpret_cast<std::uintptr_t>(code_area) - module_base != code_area_start) {
    return "the code area is not where the linker script places it";
  }
  if (reinterpret_cast<std::uintptr_t>(object_area) - module_base != areas().code_end) {
    return "the object area does not follow the code area";
  }
  return nullptr;
}
#else
const char* check_areas() { return nullptr; }
#endif

// Null when the module is ready, else why it is not.
const char* start_module(std::uintptr_t base) {
  module_base = base;
  if (const char* problem = check_areas()) return problem;
  if (small_engine_image && mapped_image_size(base) >= client_array + engine::client_array.size) {
    return "the small engine image holds the whole client array";
  }
  if constexpr (this_module == Module::Engine) start_engine();
  return nullptr;
}

void report(const char* problem) {
  std::fprintf(stderr, "fake game module: %s\n", problem);
  std::fflush(stderr);
}

}  // namespace

// The build this module is made for, for the library that drives the game.
extern "C" PLATFORM_EXPORT std::uint32_t fakes_game_build() { return static_cast<std::uint32_t>(this_build); }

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
  const char* problem = dladdr(reinterpret_cast<const void*>(&fakes_game_build), &info) == 0
                            ? "cannot find the module's base"
                            : start_module(reinterpret_cast<std::uintptr_t>(info.dli_fbase));
  if (problem != nullptr) {
    report(problem);
    std::abort();
  }
}
#endif
