// The game functions of the plugin benchmark, with the Windows x64 calling
// convention: empty apart from what the plugin needs of their results, so
// that a figure is the plugin's own cost. The two hook targets open with a
// 5-byte nop, as the game's targets give the hook room.

#if defined(__ELF__)
#define FUNCTION(name) .globl name; .type name, @function; .p2align 4; name:
#else
#define FUNCTION(name) .globl name; .p2align 4; name:
#endif

  .intel_syntax noprefix
  .text

// player_by_index(index): a non-null player for every index.
FUNCTION(bench_player_by_index)
  lea rax, [rip + bench_player]
  ret

FUNCTION(bench_run_null_command)
  ret

FUNCTION(bench_client_fully_connected)
  ret

// create_fake_client: never called by the measured paths.
FUNCTION(bench_create_fake_client)
  xor eax, eax
  ret

// The user-command function and the connect function, each twice: one copy
// for the plugin's replacement and one for the baseline's.
FUNCTION(bench_usercmd_target)
  .byte 0x0f, 0x1f, 0x44, 0x00, 0x00
  xor eax, eax
  ret

FUNCTION(bench_usercmd_baseline_target)
  .byte 0x0f, 0x1f, 0x44, 0x00, 0x00
  xor eax, eax
  ret

FUNCTION(bench_connect_target)
  .byte 0x0f, 0x1f, 0x44, 0x00, 0x00
  xor eax, eax
  ret

FUNCTION(bench_connect_baseline_target)
  .byte 0x0f, 0x1f, 0x44, 0x00, 0x00
  xor eax, eax
  ret

  .bss
  .p2align 4
bench_player:
  .zero 16

#if defined(__ELF__)
  .section .note.GNU-stack, "", @progbits
#endif
