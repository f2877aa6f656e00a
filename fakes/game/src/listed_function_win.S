// The function that a mismatched build of a game module lists in its
// exception directory, from SIM_GAME_LISTED_BEGIN to SIM_GAME_LISTED_END
// (offsets from the module's base, so relative to __ImageBase), with the
// unwind information of a leaf function: version 1, no codes.

        .section .xdata,"dr"
        .p2align 2
sim_game_listed_unwind:
        .byte 1, 0, 0, 0

        .section .pdata,"dr"
        .p2align 2
        .rva __ImageBase + SIM_GAME_LISTED_BEGIN, __ImageBase + SIM_GAME_LISTED_END, sim_game_listed_unwind
