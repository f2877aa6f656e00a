cmake_minimum_required(VERSION 3.25)
# Checks the built DLL's export and import tables:
#   cmake -DOBJDUMP=... -DDLL=... -P check_exports.cmake
# It must export exactly the seven entry points, and import only Windows
# system DLLs (no C++ runtime, libgcc or winpthread DLL).
execute_process(COMMAND "${OBJDUMP}" -p "${DLL}" OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump failed on ${DLL}")
endif()

# The name table runs from its heading to the next blank line.
string(FIND "${dump}" "[Ordinal/Name Pointer] Table" start)
if(start EQUAL -1)
  message(FATAL_ERROR "${DLL} has no export name table")
endif()
string(SUBSTRING "${dump}" ${start} -1 export_part)
string(FIND "${export_part}" "\n\n" end)
string(SUBSTRING "${export_part}" 0 ${end} export_part)
string(REGEX MATCHALL "\\[ *[0-9]+\\] [A-Za-z_][A-Za-z0-9_]*" export_lines "${export_part}")
set(exports "")
foreach(line IN LISTS export_lines)
  string(REGEX REPLACE "^\\[ *[0-9]+\\] " "" name "${line}")
  list(APPEND exports "${name}")
endforeach()
list(SORT exports)
set(expected PLUGIN_INFORM_DLL_LOAD PLUGIN_INFORM_SQVM_CREATED PLUGIN_INFORM_SQVM_DESTROYED PLUGIN_INIT
             PLUGIN_INIT_SQVM_CLIENT PLUGIN_INIT_SQVM_SERVER PLUGIN_RECEIVE_PRESENCE)
if(NOT exports STREQUAL expected)
  message(FATAL_ERROR "exports are [${exports}], expected [${expected}]")
endif()

string(REGEX MATCHALL "DLL Name: [^\n]+" import_lines "${dump}")
set(system_dlls kernel32.dll msvcrt.dll ntdll.dll user32.dll advapi32.dll ws2_32.dll)
foreach(line IN LISTS import_lines)
  string(REGEX REPLACE "^DLL Name: " "" dll "${line}")
  string(TOLOWER "${dll}" dll)
  if(NOT dll IN_LIST system_dlls AND NOT dll MATCHES "^api-ms-win-")
    message(FATAL_ERROR "imports ${dll}, which is not a Windows system DLL")
  endif()
  message(STATUS "imports ${dll}")
endforeach()
message(STATUS "exports ${exports}")
