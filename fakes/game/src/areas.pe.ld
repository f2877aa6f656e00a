/* The fake game module's areas in a PE image: the code area at
   fakes_game_code_area_start from the base, the object area right after it,
   both after .text and contiguous with it, as a PE image's sections are. */
SECTIONS {
  .fakes_code BLOCK(__section_alignment__) : {
    . = ABSOLUTE(__image_base__ + fakes_game_code_area_start);
    KEEP(*(.fakes_code))
  }
  .fakes_data BLOCK(__section_alignment__) : { *(.bss$fakes_data) }
}
INSERT AFTER .text;
