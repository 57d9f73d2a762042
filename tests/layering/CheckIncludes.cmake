# Compiles one-line sources, each including one header, with the include
# directories, options and definitions a library's own sources are compiled
# with (passed in by CTest from the library's target properties), and checks:
#   FOUND    headers the library may use: each must compile;
#   MISSING  headers of the layers above it, or outside the updater: each must
#            fail to compile, and because the header is not found, not for any
#            other reason.
#
#   cmake -DCXX=... -DINCLUDES=... -DOPTIONS=... -DDEFINITIONS=... -DSTANDARD=20
#         -DFOUND=a.h,b.h -DMISSING=c.h,d.h -DWORK=DIR -P CheckIncludes.cmake
# List arguments are joined with "@@" (INCLUDES, OPTIONS, DEFINITIONS) or ","
# (FOUND, MISSING).
cmake_minimum_required(VERSION 3.25)

foreach(name CXX INCLUDES STANDARD WORK)
  if(NOT DEFINED ${name} OR "${${name}}" STREQUAL "")
    message(FATAL_ERROR "CheckIncludes: ${name} is not set")
  endif()
endforeach()
string(REPLACE "@@" ";" includes "${INCLUDES}")
string(REPLACE "@@" ";" options "${OPTIONS}")
string(REPLACE "@@" ";" definitions "${DEFINITIONS}")
string(REPLACE "," ";" found "${FOUND}")
string(REPLACE "," ";" missing "${MISSING}")

set(flags "-std=c++${STANDARD}" -fsyntax-only)
foreach(dir IN LISTS includes)
  list(APPEND flags "-I${dir}")
endforeach()
list(APPEND flags ${options})
foreach(definition IN LISTS definitions)
  list(APPEND flags "-D${definition}")
endforeach()

file(MAKE_DIRECTORY "${WORK}")
set(failures 0)
set(checked 0)
function(compile_with HEADER RESULT ERRORS)
  string(MAKE_C_IDENTIFIER "${HEADER}" stem)
  set(source "${WORK}/${stem}.cpp")
  file(WRITE "${source}" "#include <${HEADER}>\n")
  execute_process(COMMAND "${CXX}" ${flags} "${source}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${RESULT} "${rc}" PARENT_SCOPE)
  set(${ERRORS} "${out}${err}" PARENT_SCOPE)
endfunction()

foreach(header IN LISTS found)
  math(EXPR checked "${checked} + 1")
  compile_with("${header}" rc errors)
  if(NOT rc EQUAL 0)
    math(EXPR failures "${failures} + 1")
    message("FAIL: <${header}> should compile here and does not:\n${errors}")
  else()
    message("ok: <${header}> compiles")
  endif()
endforeach()

foreach(header IN LISTS missing)
  math(EXPR checked "${checked} + 1")
  compile_with("${header}" rc errors)
  # GCC: "HEADER: No such file or directory"; clang: "'HEADER' file not found".
  string(FIND "${errors}" "${header}: No such file or directory" gcc_says)
  string(FIND "${errors}" "'${header}' file not found" clang_says)
  if(rc EQUAL 0)
    math(EXPR failures "${failures} + 1")
    message("FAIL: <${header}> compiles here: a header of a layer above is reachable")
  elseif(gcc_says EQUAL -1 AND clang_says EQUAL -1)
    math(EXPR failures "${failures} + 1")
    message("FAIL: <${header}> failed for another reason than not being found:\n${errors}")
  else()
    message("ok: <${header}> is not found")
  endif()
endforeach()

if(checked EQUAL 0)
  message(FATAL_ERROR "CheckIncludes: no header to check")
endif()
if(failures GREATER 0)
  message(FATAL_ERROR "CheckIncludes: ${failures} of ${checked} headers did not behave as the layers require")
endif()
