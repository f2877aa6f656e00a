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

// Too short for the patch, with code right after it and padding above: a
// hot patch whose short jump covers two instructions, a thread between
// which only a freeze can move.
  .p2align 4, 0xCC
  .fill 11, 1, 0xCC
  .globl two_short_then_ret
two_short_then_ret:
  push rbx
  pop rbx
  ret
  lea eax, [rcx + 1]
  ret
  .globl two_short_then_ret_end
two_short_then_ret_end:

#if defined(__ELF__)
  .section .note.GNU-stack, "", @progbits
#endif
