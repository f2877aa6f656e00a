# cmake -DPROGRAM=corvane-sim [-DEMULATOR=wine-run] -DINPUT=FILE -P standard_input_test.cmake
# Runs the server with its standard input read from FILE and prints what it
# printed, then its exit status, for the test's expression to match.
execute_process(COMMAND ${EMULATOR} "${PROGRAM}" --tick-rate 0
  INPUT_FILE "${INPUT}"
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output
  RESULT_VARIABLE status)
message("${output}exit status ${status}")
