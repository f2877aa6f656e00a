# cmake [-DEMULATOR=PROGRAM] -DHOOKCHECK=FILE -DGAME_DIR=DIR -DOUTPUT=FILE -P make_gamedata.cmake
# The signatures the plugin ships: what hookcheck --make-gamedata prints for
# the game in GAME_DIR, written to OUTPUT when it made every row's. A row
# without one, or a build whose rows do not fit, fails the build with the
# tool's reasons, and leaves no file behind.
execute_process(COMMAND ${EMULATOR} "${HOOKCHECK}" --make-gamedata .
  WORKING_DIRECTORY "${GAME_DIR}"
  OUTPUT_VARIABLE signatures
  ERROR_VARIABLE errors
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE "${OUTPUT}")
  message(FATAL_ERROR "hookcheck --make-gamedata ${GAME_DIR} ended with ${status}:\n${errors}")
endif()
if(signatures MATCHES "\r")
  file(REMOVE "${OUTPUT}")
  message(FATAL_ERROR "hookcheck --make-gamedata ${GAME_DIR} wrote carriage returns: a game-data file has line feeds only")
endif()
file(WRITE "${OUTPUT}" "${signatures}")
