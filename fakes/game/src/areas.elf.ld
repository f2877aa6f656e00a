/* The fake game module's areas in an ELF image: the code area at
   fakes_game_code_area_start from the base, the object area right after it,
   above everything else the module loads. */
SECTIONS {
  .fakes_code fakes_game_code_area_start : { KEEP(*(.fakes_code)) }
  .fakes_data (NOLOAD) : { *(.fakes_data) }
}
INSERT AFTER .bss;
