# Programs and DLLs built the way Microsoft's compiler builds them, without
# Microsoft's tools: clang in MSVC mode (i686-pc-windows-msvc, no C or C++
# library headers), linked by lld-link against import libraries that
# llvm-dlltool makes from small .def files. Debian: clang, lld, llvm.
#
#   cvnrv_msvc_abi_import_library(<name> <file.def>)
#     makes <dir>/<name>.lib; the .def lists the functions a program takes
#     from a Windows DLL (stdcall ones with their @n, which the import
#     name drops).
#   cvnrv_msvc_abi_binary(<target> DLL|EXE OUTPUT <file> SOURCES <src>...
#                         [LIBS <lib>...] [INCLUDES <dir>...] [DEFINES <name>...])
#     compiles each source to an object and links <file>; a DLL's entry is
#     its stdcall DllMain, a program's its mainCRTStartup.
find_program(CVNRV_MSVC_CLANG NAMES clang clang-14)
find_program(CVNRV_LLD_LINK NAMES lld-link lld-link-14)
find_program(CVNRV_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14)
if(CVNRV_MSVC_CLANG AND CVNRV_LLD_LINK AND CVNRV_LLVM_DLLTOOL)
  set(CVNRV_MSVC_ABI_TOOLS ON)
else()
  set(CVNRV_MSVC_ABI_TOOLS OFF)
endif()

set(CVNRV_MSVC_ABI_CXX_FLAGS
  --target=i686-pc-windows-msvc -ffreestanding -fno-exceptions -fno-rtti -std=c++17 -O2 -Wall -Wextra
  -fno-stack-protector -fno-threadsafe-statics)

set(CVNRV_MSVC_ABI_LIB_DIR ${CMAKE_BINARY_DIR}/msvc_abi_libs)

function(cvnrv_msvc_abi_import_library name def)
  set(lib ${CVNRV_MSVC_ABI_LIB_DIR}/${name}.lib)
  add_custom_command(OUTPUT ${lib}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CVNRV_MSVC_ABI_LIB_DIR}
    COMMAND ${CVNRV_LLVM_DLLTOOL} -m i386 -k -d ${def} -l ${lib}
    DEPENDS ${def}
    COMMENT "MSVC-ABI import library ${name}.lib")
endfunction()

function(cvnrv_msvc_abi_binary target kind)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "OUTPUT" "SOURCES;LIBS;INCLUDES;DEFINES")
  set(objects "")
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/${target}.dir)
  foreach(source IN LISTS arg_SOURCES)
    get_filename_component(stem ${source} NAME_WE)
    set(object ${CMAKE_CURRENT_BINARY_DIR}/${target}.dir/${stem}.obj)
    set(includes "")
    foreach(dir IN LISTS arg_INCLUDES)
      list(APPEND includes -I${dir})
    endforeach()
    foreach(define IN LISTS arg_DEFINES)
      list(APPEND includes -D${define})
    endforeach()
    add_custom_command(OUTPUT ${object}
      COMMAND ${CVNRV_MSVC_CLANG} ${CVNRV_MSVC_ABI_CXX_FLAGS} ${includes} -MD -MF ${object}.d -c ${source} -o ${object}
      DEPENDS ${source}
      DEPFILE ${object}.d
      COMMENT "clang (MSVC ABI) ${source}"
      VERBATIM)
    list(APPEND objects ${object})
  endforeach()
  set(libs "")
  foreach(lib IN LISTS arg_LIBS)
    list(APPEND libs ${CVNRV_MSVC_ABI_LIB_DIR}/${lib}.lib)
  endforeach()
  if(kind STREQUAL "DLL")
    set(link_kind /dll /entry:DllMain)
  else()
    set(link_kind /subsystem:console /entry:mainCRTStartup)
  endif()
  get_filename_component(out_dir ${arg_OUTPUT} DIRECTORY)
  add_custom_command(OUTPUT ${arg_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
    COMMAND ${CVNRV_LLD_LINK} /nologo /nodefaultlib /machine:x86 ${link_kind} /out:${arg_OUTPUT} ${objects} ${libs}
    DEPENDS ${objects} ${libs}
    COMMENT "lld-link ${arg_OUTPUT}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${arg_OUTPUT})
endfunction()
