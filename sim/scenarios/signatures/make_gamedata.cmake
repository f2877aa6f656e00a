# cmake [-DEMULATOR=PROGRAM] -DHOOKCHECK=FILE -DGAME_DIR=DIR -DOUTPUT=FILE -P make_gamedata.cmake
# The signatures the plugin ships: what hookcheck --make-gamedata prints for
# the game in GAME_DIR, written to OUTPUT. A row the tool finds no signature
# for is named (status 1 with a file: the plugin keeps that row's compiled-in
# offset); a build whose rows do not fit prints no file and fails the build.
execute_process(COMMAND ${EMULATOR} "${HOOKCHECK}" --make-gamedata .
  WORKING_DIRECTORY "${GAME_DIR}"
  OUTPUT_VARIABLE signatures
  ERROR_VARIABLE errors
  RESULT_VARIABLE status)
if(NOT status EQUAL 0 AND NOT (status EQUAL 1 AND signatures))
  file(REMOVE "${OUTPUT}")
  message(FATAL_ERROR "hookcheck --make-gamedata ${GAME_DIR} ended with ${status}:\n${errors}")
endif()
if(errors)
  message(NOTICE "hookcheck --make-gamedata ${GAME_DIR}, rows without a signature:\n${errors}")
endif()
file(WRITE "${OUTPUT}" "${signatures}")
