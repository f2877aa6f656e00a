// The function measured by the hook benchmark, with the Windows x64 calling
// convention. Position-independent: the benchmark runs copies of it.

#if defined(__ELF__)
#define FUNCTION(name) .globl name; .type name, @function; .p2align 4; name:
#else
#define FUNCTION(name) .globl name; .p2align 4; name:
#endif

  .intel_syntax noprefix
  .text

FUNCTION(add_one)
  push rbx
  lea ebx, [rcx + 1]
  mov eax, ebx
  pop rbx
  ret
  .globl add_one_end
add_one_end:

// The same with a first instruction that covers the whole patch (lea eax,
// [rcx + 1] with a 32-bit displacement), which is enabled without a freeze.
FUNCTION(add_one_long_first)
  .byte 0x8D, 0x81, 0x01, 0x00, 0x00, 0x00
  ret
  .globl add_one_long_first_end
add_one_long_first_end:

#if defined(__ELF__)
  .section .note.GNU-stack, "", @progbits
#endif
