# cmake -DENGINE=FILE -DSERVER=FILE -DSERVER_FILE_NAME=NAME -DPLUGIN_DIR=DIR [-DVALUES=FILE] [-DLOCAL=TEMPLATE]
#       [-DSHIPPED=TEMPLATE | -DSIGNATURES=FILE] -DSCENARIO=TEMPLATE -DOUTPUT_DIR=DIR -P fixtures.cmake
# The game-data files of a game directory of its own (the operator's from
# LOCAL, the shipped one from SHIPPED) and its scenario (SCENARIO, written as
# OUTPUT_DIR/NAME for NAME.in), from their templates with the build
# identities of the modules that were built there, read from the files, so
# that the identities are stated once, where the modules are built
# (fakes/game/CMakeLists.txt). An identity is read as the plugin reads it: a PE's SizeOfImage and TimeDateStamp, an ELF file's end of its
# last loadable segment and no time stamp.
# VALUES is the build's rows and layout values as CMake variables
# (ROW_<name>, LAYOUT_<name>: game_data_template --values), for templates
# that state them.
# SIGNATURES is a shipped file as it was made (hookcheck --make-gamedata),
# copied as it is; the scenario names where each row's signature stands in
# it, AT_<row> (corvane.gamedata.toml:LINE:COLUMN, as the plugin's records
# name a signature).

# The little-endian unsigned number of SIZE bytes at OFFSET of FILE.
function(read_number file offset size out)
  file(READ "${file}" bytes OFFSET ${offset} LIMIT ${size} HEX)
  string(LENGTH "${bytes}" length)
  set(digits "")
  while(length GREATER 0)
    math(EXPR length "${length} - 2")
    string(SUBSTRING "${bytes}" ${length} 2 byte)
    string(APPEND digits "${byte}")
  endwhile()
  math(EXPR value "0x${digits}")
  set(${out} ${value} PARENT_SCOPE)
endfunction()

function(hex value out)
  math(EXPR text "${value}" OUTPUT_FORMAT HEXADECIMAL)
  string(TOLOWER "${text}" text)
  set(${out} ${text} PARENT_SCOPE)
endfunction()

# PREFIX_KEYS: the section's image_size and time_stamp lines;
# PREFIX_TEXT: the build as the plugin's records name it.
function(read_identity file name prefix)
  file(READ "${file}" magic LIMIT 4 HEX)
  if(magic STREQUAL "7f454c46")
    read_number("${file}" 32 8 program_headers)
    read_number("${file}" 54 2 entry_size)
    read_number("${file}" 56 2 entries)
    set(size 0)
    foreach(i RANGE 1 ${entries})
      math(EXPR at "${program_headers} + (${i} - 1) * ${entry_size}")
      read_number("${file}" ${at} 4 type)
      if(type EQUAL 1)  # PT_LOAD
        math(EXPR address_at "${at} + 16")
        math(EXPR memory_size_at "${at} + 40")
        read_number("${file}" ${address_at} 8 address)
        read_number("${file}" ${memory_size_at} 8 memory_size)
        math(EXPR end "${address} + ${memory_size}")
        if(end GREATER size)
          set(size ${end})
        endif()
      endif()
    endforeach()
    hex(${size} size_hex)
    set(${prefix}_KEYS "image_size = ${size_hex}" PARENT_SCOPE)
    set(${prefix}_TEXT "${name} image size ${size_hex}, no time stamp" PARENT_SCOPE)
  else()
    read_number("${file}" 60 4 pe_header)
    math(EXPR stamp_at "${pe_header} + 8")
    math(EXPR size_at "${pe_header} + 24 + 56")
    read_number("${file}" ${stamp_at} 4 stamp)
    read_number("${file}" ${size_at} 4 size)
    hex(${size} size_hex)
    hex(${stamp} stamp_hex)
    # The records show a time stamp with all its eight digits.
    string(SUBSTRING "${stamp_hex}" 2 -1 stamp_digits)
    string(LENGTH "${stamp_digits}" length)
    while(length LESS 8)
      string(PREPEND stamp_digits "0")
      math(EXPR length "${length} + 1")
    endwhile()
    set(${prefix}_KEYS "image_size = ${size_hex}\ntime_stamp = ${stamp_hex}" PARENT_SCOPE)
    set(${prefix}_TEXT "${name} image size ${size_hex}, time stamp 0x${stamp_digits}" PARENT_SCOPE)
  endif()
  # A build that is not loaded: one page larger.
  math(EXPR other_size "${size_hex} + 0x1000" OUTPUT_FORMAT HEXADECIMAL)
  string(TOLOWER "${other_size}" other_size)
  set(${prefix}_OTHER_KEYS "image_size = ${other_size}" PARENT_SCOPE)
endfunction()

if(VALUES)
  include("${VALUES}")
endif()
read_identity("${ENGINE}" engine.dll ENGINE)
read_identity("${SERVER}" "${SERVER_FILE_NAME}" SERVER)
# The shipped file as the plugin names it in a record.
if(PLUGIN_DIR MATCHES "^/" AND SERVER_FILE_NAME STREQUAL "server.dll")
  string(REPLACE "/" "\\" SHIPPED_FILE_PATH "Z:${PLUGIN_DIR}/corvane.gamedata.toml")
else()
  set(SHIPPED_FILE_PATH "${PLUGIN_DIR}/corvane.gamedata.toml")
endif()

# AT_<row> for each row section of FILE, which must open with the row's signature.
function(locate_signatures file)
  file(READ "${file}" rest)
  set(signature_key "signature = \"")
  string(LENGTH "${signature_key}" column)
  set(line 1)  # the line that `rest` begins on
  while(rest MATCHES "\\[module\\.rows\\.([A-Za-z_]+)\\][ \t]*\r?\n(${signature_key})?")
    set(header "${CMAKE_MATCH_0}")
    set(row "${CMAKE_MATCH_1}")
    set(signature "${CMAKE_MATCH_2}")
    string(FIND "${rest}" "${header}" at)
    string(SUBSTRING "${rest}" 0 ${at} before)
    string(REGEX MATCHALL "\n" breaks "${before}")
    list(LENGTH breaks count)
    math(EXPR line "${line} + ${count} + 1")
    if(NOT signature)
      message(FATAL_ERROR "${file}:${line}: the section of row ${row} does not open with its signature")
    endif()
    set(AT_${row} "corvane.gamedata.toml:${line}:${column}" PARENT_SCOPE)
    string(LENGTH "${header}" length)
    math(EXPR after "${at} + ${length}")
    string(SUBSTRING "${rest}" ${after} -1 rest)
  endwhile()
endfunction()

if(LOCAL)
  configure_file("${LOCAL}" "${PLUGIN_DIR}/corvane.local.toml" @ONLY)
endif()
if(SHIPPED)
  configure_file("${SHIPPED}" "${PLUGIN_DIR}/corvane.gamedata.toml" @ONLY)
elseif(SIGNATURES)
  configure_file("${SIGNATURES}" "${PLUGIN_DIR}/corvane.gamedata.toml" COPYONLY)
  locate_signatures("${SIGNATURES}")
endif()
get_filename_component(scenario_name "${SCENARIO}" NAME_WLE)
configure_file("${SCENARIO}" "${OUTPUT_DIR}/${scenario_name}" @ONLY)
