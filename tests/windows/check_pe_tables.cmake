# Reads the export and import tables of one PE file as the Windows loader
# will see them (objdump -p from the MinGW binutils) and fails on anything a
# host would trip over: a 64-bit or non-PE file, an export beyond the agreed
# names, a decorated name, an import from a DLL that does not travel with the
# product. Every problem found is reported, then the script fails once.
#
#   cmake -DOBJDUMP=... -DFILE=x.dll [options] -P check_pe_tables.cmake
# Lists are comma-separated.
#   EXPORTS           the export names, exactly (order does not matter)
#   REQUIRED_EXPORTS  names that must be among the exports
#   FORBIDDEN_EXPORTS regular expressions no export may match
#   ALLOWED_IMPORTS   regular expressions, matched against the lower-case
#                     name of each imported DLL; any other import fails
#   REQUIRED_IMPORTS  DLL names that must be imported
#   SYMBOLS_DLL, SYMBOLS  the functions imported from SYMBOLS_DLL, exactly
cmake_minimum_required(VERSION 3.16)

foreach(var OBJDUMP FILE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_pe_tables: ${var} not given")
  endif()
endforeach()
foreach(var EXPORTS REQUIRED_EXPORTS FORBIDDEN_EXPORTS ALLOWED_IMPORTS REQUIRED_IMPORTS SYMBOLS)
  if(DEFINED ${var})
    string(REPLACE "," ";" ${var} "${${var}}")
  endif()
endforeach()

execute_process(COMMAND ${OBJDUMP} -p ${FILE}
  OUTPUT_VARIABLE dump ERROR_VARIABLE dump_error RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${FILE} failed: ${dump_error}")
endif()
get_filename_component(file_name "${FILE}" NAME)

# The names of a table: whatever follows the row prefix on each row.
function(table_names out text row_prefix)
  string(REGEX MATCHALL "${row_prefix}[^\n]+" rows "${text}")
  set(names "")
  foreach(row IN LISTS rows)
    string(REGEX REPLACE "^${row_prefix}" "" name "${row}")
    list(APPEND names "${name}")
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

set(problems "")
macro(problem text)
  list(APPEND problems "${text}")
endmacro()

if(NOT dump MATCHES "file format pei-i386")
  problem("not a 32-bit x86 PE file")
endif()
if(NOT dump MATCHES "Magic[ \t]+010b[ \t]+\\(PE32\\)")
  problem("optional header is not PE32")
endif()

# ---- exports --------------------------------------------------------------
# Names come from the [Ordinal/Name Pointer] table; the address table count
# also covers exports by ordinal only, which have no name.
set(address_count 0)
if(dump MATCHES "Export Address Table[ \t]+([0-9a-fA-F]+)\n")
  math(EXPR address_count "0x${CMAKE_MATCH_1}")
endif()
string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table\n([^\n]+\n)*" name_table "${dump}")
table_names(exports "${name_table}" "\t\\[ *[0-9]+\\] ")
list(LENGTH exports name_count)
if(NOT address_count EQUAL name_count)
  problem("${address_count} exported addresses but ${name_count} names: some exports have no name")
endif()

foreach(name IN LISTS exports)
  # cdecl names go out plain; a leading underscore or an @n suffix is a
  # decorated name no host asks GetProcAddress for. MSVC's C++ names start
  # with "?" and are meant that way.
  if(NOT name MATCHES "^[?]" AND name MATCHES "^_[^Z]|@")
    problem("export ${name} is decorated")
  endif()
  foreach(pattern IN LISTS FORBIDDEN_EXPORTS)
    if(name MATCHES "^(${pattern})$")
      problem("forbidden export ${name}")
    endif()
  endforeach()
endforeach()
if(DEFINED EXPORTS)
  foreach(name IN LISTS exports)
    if(NOT name IN_LIST EXPORTS)
      problem("unexpected export ${name}")
    endif()
  endforeach()
  set(REQUIRED_EXPORTS ${REQUIRED_EXPORTS} ${EXPORTS})
endif()
foreach(name IN LISTS REQUIRED_EXPORTS)
  if(NOT name IN_LIST exports)
    problem("missing export ${name}")
  endif()
endforeach()

# ---- imports --------------------------------------------------------------
# Each imported DLL is a "DLL Name:" line followed by its member lines
# (vma, hint, name) up to a blank line.
set(imports "")
string(REGEX MATCHALL "DLL Name: [^\n]+\n[^\n]*\n([^\n]+\n)*" import_blocks "${dump}")
foreach(block IN LISTS import_blocks)
  string(REGEX MATCH "^DLL Name: ([^\n]+)" _ "${block}")
  set(dll "${CMAKE_MATCH_1}")
  list(APPEND imports "${dll}")
  if(DEFINED SYMBOLS_DLL AND dll STREQUAL SYMBOLS_DLL)
    table_names(symbols "${block}" "\n\t[0-9a-fA-F]+\t +[0-9]+ +")
    list(SORT symbols)
    set(wanted ${SYMBOLS})
    list(SORT wanted)
    if(NOT symbols STREQUAL wanted)
      problem("imports [${symbols}] from ${dll}, expected [${wanted}]")
    endif()
  endif()
endforeach()

foreach(dll IN LISTS imports)
  string(TOLOWER "${dll}" lower)
  set(allowed OFF)
  foreach(pattern IN LISTS ALLOWED_IMPORTS)
    if(lower MATCHES "^(${pattern})$")
      set(allowed ON)
    endif()
  endforeach()
  if(NOT allowed)
    problem("unexpected import ${dll}")
  endif()
endforeach()
foreach(dll IN LISTS REQUIRED_IMPORTS)
  if(NOT dll IN_LIST imports)
    problem("missing import ${dll}")
  endif()
endforeach()
if(DEFINED SYMBOLS_DLL AND NOT SYMBOLS_DLL IN_LIST imports)
  problem("nothing imported from ${SYMBOLS_DLL}")
endif()

if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "${file_name}:\n  ${text}\n(exports [${exports}], imports [${imports}])")
endif()
message(STATUS "${file_name}: exports [${exports}], imports [${imports}]")
