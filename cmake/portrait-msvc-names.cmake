# The portrait library's eleven functions under the two C++ manglings: the
# name GCC gives them (Itanium ABI, also in MinGW objects) and the name
# MSVC decorates them with, under which AW_Portrait_SDK.dll exports them.
# A GCC build reaches the MSVC names through .def files made here:
#
#   cvnrv_portrait_export_def(<file>)
#     writes an EXPORTS .def for a MinGW-built AW_Portrait_SDK.dll: each MSVC
#     name exported for the GCC-compiled function (add the file to the
#     library's sources; give the eleven functions no dllexport).
#   cvnrv_portrait_import_library(<target>)
#     an INTERFACE library whose symbols are the GCC names and whose imports
#     are the MSVC names of AW_Portrait_SDK.dll (made with dlltool from a
#     "GCC == MSVC" .def); link it where the functions are called.
set(CVNRV_PORTRAIT_NAMES
  _ZN13AWPortraitCVX22aw_effect_is_supportedEv     "?aw_effect_is_supported@AWPortraitCVX@@YAIXZ"
  _ZN13AWPortraitCVX20aw_effect_set_paramsEibbibf  "?aw_effect_set_params@AWPortraitCVX@@YAXH_N0H0M@Z"
  _ZN13AWPortraitCVX17aw_effect_bg_initEPKci       "?aw_effect_bg_init@AWPortraitCVX@@YAHPBDH@Z"
  _ZN13AWPortraitCVX16aw_effect_bg_picEPKc         "?aw_effect_bg_pic@AWPortraitCVX@@YAHPBD@Z"
  _ZN13AWPortraitCVX16aw_effect_bg_memEPhii        "?aw_effect_bg_mem@AWPortraitCVX@@YAHPAEHH@Z"
  _ZN13AWPortraitCVX18aw_effect_bg_bokehEPhiii     "?aw_effect_bg_bokeh@AWPortraitCVX@@YAHPAEHHH@Z"
  _ZN13AWPortraitCVX20aw_effect_bg_replaceEPhii    "?aw_effect_bg_replace@AWPortraitCVX@@YAHPAEHH@Z"
  _ZN13AWPortraitCVX24aw_effect_bg_greenscreenEPhiii "?aw_effect_bg_greenscreen@AWPortraitCVX@@YAHPAEHHH@Z"
  _ZN13AWPortraitCVX20aw_effect_bg_releaseEv       "?aw_effect_bg_release@AWPortraitCVX@@YAHXZ"
  _ZN13AWPortraitCVX21aw_effect_get_versionEv      "?aw_effect_get_version@AWPortraitCVX@@YAPBDXZ"
  _ZN13AWPortraitCVX13aw_effect_logEPFvPKciEi      "?aw_effect_log@AWPortraitCVX@@YAXP6AXPBDH@ZH@Z")

# The MSVC names alone, e.g. for a check of an import or export table.
function(cvnrv_portrait_msvc_names out)
  set(names "")
  set(pairs ${CVNRV_PORTRAIT_NAMES})
  while(pairs)
    list(POP_FRONT pairs gcc msvc)
    list(APPEND names "${msvc}")
  endwhile()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

# Writes a .def naming AW_Portrait_SDK.dll, one line per function:
# <separator> joins the GCC and the MSVC name in the order <order>.
function(cvnrv_portrait_def file separator order)
  set(text "LIBRARY AW_Portrait_SDK.dll\nEXPORTS\n")
  set(pairs ${CVNRV_PORTRAIT_NAMES})
  while(pairs)
    list(POP_FRONT pairs gcc msvc)
    if(order STREQUAL "msvc-first")
      string(APPEND text "    \"${msvc}\"${separator}${gcc}\n")
    else()
      string(APPEND text "    ${gcc}${separator}\"${msvc}\"\n")
    endif()
  endwhile()
  file(GENERATE OUTPUT ${file} CONTENT "${text}")
endfunction()

function(cvnrv_portrait_export_def file)
  cvnrv_portrait_def(${file} " = " msvc-first)
endfunction()

function(cvnrv_portrait_import_library target)
  if(NOT CMAKE_DLLTOOL)
    message(FATAL_ERROR "cvnrv_portrait_import_library: no dlltool (CMAKE_DLLTOOL)")
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target})
  cvnrv_portrait_def(${dir}/imports.def " == " gcc-first)
  set(lib ${dir}/libAW_Portrait_SDK_msvc.a)
  add_custom_command(OUTPUT ${lib}
    COMMAND ${CMAKE_DLLTOOL} -d ${dir}/imports.def -l ${lib}
    DEPENDS ${dir}/imports.def
    COMMENT "Import library for the MSVC names of AW_Portrait_SDK.dll")
  add_custom_target(${target}_build DEPENDS ${lib})
  add_library(${target} INTERFACE)
  target_link_libraries(${target} INTERFACE ${lib})
  add_dependencies(${target} ${target}_build)   # followed by every target linking it
endfunction()
