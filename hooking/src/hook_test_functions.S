// Small functions to hook, with the Windows x64 calling convention in both
// builds: arguments in rcx, rdx, r8, results in eax.

#if defined(__ELF__)
#define FUNCTION_HERE(name) .globl name; .type name, @function; name:
#define END(name) .size name, . - name
#else
#define FUNCTION_HERE(name) .globl name; name:
#define END(name)
#endif
#define FUNCTION(name) .p2align 4; FUNCTION_HERE(name)

  .intel_syntax noprefix

  .data
  .p2align 5
avx_vector:
  .long 101, 102, 103, 104, 105, 106, 107, 108
sse_vector:
  .long 11, 22, 33, 44
lea_table:
  .long 1000, 2000, 3000, 4000
mov_value:
  .long 500
  .long -1
cmp_value:
  .long 7
  .long 0x07070707
  .long 0x12345678

  .globl forwarder_ran
forwarder_ran:
  .byte 0
  .p2align 3
  .globl forwarder_target
forwarder_target:
  .quad 0

  .text

// RIP-relative operands in the first instructions.

FUNCTION(rip_lea)
  lea rax, [rip + lea_table]
  and ecx, 3
  mov eax, [rax + rcx * 4]
  ret
END(rip_lea)

FUNCTION(rip_mov)
  mov eax, [rip + mov_value]
  add eax, ecx
  ret
END(rip_mov)

// The immediate follows the displacement, so RIP is past both.
FUNCTION(rip_cmp_imm8)
  cmp dword ptr [rip + cmp_value], 7
  jne 1f
  lea eax, [rcx + 100]
  ret
1:
  lea eax, [rcx - 100]
  ret
END(rip_cmp_imm8)

FUNCTION(rip_cmp_imm32)
  cmp dword ptr [rip + cmp_value + 8], 0x12345678
  jne 1f
  lea eax, [rcx + 100]
  ret
1:
  lea eax, [rcx - 100]
  ret
END(rip_cmp_imm32)

FUNCTION(sse_load)
  movups xmm0, [rip + sse_vector]
  psrldq xmm0, 4
  movd eax, xmm0
  add eax, ecx
  ret
END(sse_load)

FUNCTION(avx_load)
  vmovdqu ymm0, [rip + avx_vector]
  vextractf128 xmm0, ymm0, 1
  vmovd eax, xmm0
  vzeroupper
  add eax, ecx
  ret
END(avx_load)

// call rel32 as the first instruction.

FUNCTION(double_ecx)
  lea eax, [rcx + rcx]
  ret
END(double_ecx)

FUNCTION(call_rel32)
  call double_ecx
  add eax, 1
  ret
END(call_rel32)

// Functions shorter than the patch.

FUNCTION(three_bytes_then_int3)
  mov eax, ecx
  ret
  .p2align 4, 0xCC
END(three_bytes_then_int3)

FUNCTION(three_bytes_then_nop)
  mov eax, ecx
  ret
  .byte 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90
END(three_bytes_then_nop)

// Too short, with code directly above and after: no room for the patch.

  .p2align 4
  ud2
FUNCTION_HERE(three_bytes_then_code)
  mov eax, ecx
  ret
  xor eax, eax
  ret
END(three_bytes_then_code)

  .p2align 4
  ud2
FUNCTION_HERE(jmp_then_code)
  .byte 0xEB, 1f - 3f
3:
  xor eax, eax
  ret
1:
  mov eax, ecx
  ret
END(jmp_then_code)

// Too short, with code after but padding above: hot-patched. The first
// copies one instruction and jumps back, the second is one short jmp.

  .p2align 4, 0xCC
  .fill 8, 1, 0xCC
FUNCTION_HERE(hot_patch_mov_ret)
  mov eax, ecx
  ret
  xor eax, eax
  ret
END(hot_patch_mov_ret)

  .p2align 4, 0xCC
  .fill 5, 1, 0x90
FUNCTION_HERE(hot_patch_jmp)
  .byte 0xEB, 1f - 3f
3:
  xor eax, eax
  ret
1:
  mov eax, ecx
  ret
END(hot_patch_jmp)

FUNCTION(jrcxz_out)
  jrcxz 1f
  mov eax, 1
  ret
1:
  xor eax, eax
  ret
END(jrcxz_out)

// Conditional branches, entered through call_with_flags so that the flags
// at the first instruction come from comparing the first two arguments.
// The forwarding replacement keeps every register and flag.

FUNCTION(call_with_flags)
  xor eax, eax
  cmp ecx, edx
  jmp r8
END(call_with_flags)

FUNCTION(forwarding_replacement)
  mov byte ptr [rip + forwarder_ran], 1
  jmp qword ptr [rip + forwarder_target]
END(forwarding_replacement)

// jcc_<form>_<condition>: 1 when the condition is false, 2 when it holds.
// The short and near forms jump out of the copied bytes, forwards and
// backwards. jcc_short_within_<condition> jumps over an instruction to
// another copied instruction: 11 when false, 10 when it holds.
  .irp cc, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15

FUNCTION(jcc_short_out_\cc)
  .byte 0x70 + \cc, 2f - 3f
3:
  mov eax, 1
  ret
2:
  mov eax, 2
  ret
END(jcc_short_out_\cc)

FUNCTION(jcc_near_out_\cc)
  .byte 0x0F, 0x80 + \cc
  .long 2f - 3f
3:
  mov eax, 1
  ret
2:
  mov eax, 2
  ret
END(jcc_near_out_\cc)

jcc_back_landing_\cc:
  mov eax, 2
  ret

FUNCTION(jcc_short_back_\cc)
  .byte 0x70 + \cc, jcc_back_landing_\cc - 3f
3:
  mov eax, 1
  ret
END(jcc_short_back_\cc)

FUNCTION(jcc_near_back_\cc)
  .byte 0x0F, 0x80 + \cc
  .long jcc_back_landing_\cc - 3f
3:
  mov eax, 1
  ret
END(jcc_near_back_\cc)

FUNCTION(jcc_short_within_\cc)
  .byte 0x70 + \cc, 2f - 3f
3:
  mov al, 1
2:
  add eax, 10
  ret
END(jcc_short_within_\cc)

  .endr

// Loops inside the copied bytes: ecx passes adding edx to eax.

FUNCTION(loop_short_within)
1:
  add eax, edx
  dec ecx
  .byte 0x75, 1b - 3f
3:
  ret
END(loop_short_within)

FUNCTION(loop_near_within)
1:
  add eax, edx
  dec ecx
  .byte 0x0F, 0x85
  .long 1b - 3f
3:
  ret
END(loop_near_within)

FUNCTION(loop_instruction_within)
  mov ecx, ecx
1:
  add eax, edx
  loop 1b
  ret
END(loop_instruction_within)

// Position-independent targets for the concurrency test, copied to fresh
// memory for each round: each adds 1 to the counter that rcx points at.
// The first covers the patch with one instruction; the second starts with
// instructions that end inside the patch.

FUNCTION(count_long_first)
  mov eax, 1
  lock add qword ptr [rcx], rax
  ret
  .globl count_long_first_end
count_long_first_end:
END(count_long_first)

FUNCTION(count_short_first)
  push rbx
  mov rbx, rcx
  lock inc qword ptr [rbx]
  pop rbx
  ret
  .globl count_short_first_end
count_short_first_end:
END(count_short_first)

// Counts at rcx too (its low half), too short for the patch, with code right
// after it and padding above: hot-patched, EB F9 inside the first
// instruction.
  .p2align 4, 0xCC
  .fill 11, 1, 0xCC
FUNCTION_HERE(count_hot)
  lock inc dword ptr [rcx]
  ret
  xor eax, eax
  ret
  .globl count_hot_end
count_hot_end:
END(count_hot)

// Spins inside the patched bytes, between instructions that start at
// offsets 1 and 4, until the byte that rcx points at is set; 1 once it is.
// Position-independent.
FUNCTION(spin_in_patch)
  nop
1:
  cmp byte ptr [rcx], 0
  je 1b
  mov eax, 1
  ret
  .globl spin_in_patch_end
spin_in_patch_end:
END(spin_in_patch)

// Loops back to its second instruction, which the patch would overwrite:
// ecx passes of a nop, and ecx as the result. Listed with its extent, in the
// exception directory and as a sized symbol.
FUNCTION(loop_into_patch)
#if !defined(__ELF__)
  .seh_proc loop_into_patch
  .seh_endprologue
#endif
  mov eax, ecx
1:
  dec ecx
  nop dword ptr [rax]
  jg 1b
  ret
#if !defined(__ELF__)
  .seh_endproc
#endif
END(loop_into_patch)

// Opens a frame and calls a function that throws, as many functions begin:
// sub rsp, 0x28; call. With its unwind information, for the calls made
// without a hook.
FUNCTION(frame_then_call)
#if defined(__ELF__)
  .cfi_startproc
  sub rsp, 0x28
  .cfi_adjust_cfa_offset 0x28
#else
  .seh_proc frame_then_call
  sub rsp, 0x28
  .seh_stackalloc 0x28
  .seh_endprologue
#endif
  call throwing_callee
  add rsp, 0x28
  ret
#if defined(__ELF__)
  .cfi_endproc
#else
  .seh_endproc
#endif
END(frame_then_call)

#if defined(__ELF__)
  .section .note.GNU-stack, "", @progbits
#endif
