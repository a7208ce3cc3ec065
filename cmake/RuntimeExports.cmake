# The runtime names that generated code refers to directly (every extern
# variable and function of include/psx_runtime.h) exported from a program, so
# that native overlay shards, which are shared objects compiled against that
# header, bind to them when they are opened. Each name is also forced in from
# the static archives, or a name the program itself never uses would be
# missing and the shard would fail to open with "undefined symbol".
#
# qr_export_runtime(<target> [NO_FORCE])
# NO_FORCE exports only what the target links anyway (a test program whose
# recording fakes stand in for some of the names).
set(QR_RUNTIME_HEADER ${CMAKE_SOURCE_DIR}/include/psx_runtime.h)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QR_RUNTIME_HEADER})
execute_process(
  COMMAND ${CMAKE_C_COMPILER} -E -P -x c ${QR_RUNTIME_HEADER}
  OUTPUT_VARIABLE qr_runtime_pp
  RESULT_VARIABLE qr_runtime_pp_rc)
if(NOT qr_runtime_pp_rc EQUAL 0)
  message(FATAL_ERROR "cannot preprocess ${QR_RUNTIME_HEADER}")
endif()
string(REPLACE ";" "," qr_runtime_pp "${qr_runtime_pp}")
string(REPLACE "\n" ";" qr_runtime_lines "${qr_runtime_pp}")
set(QR_RUNTIME_EXPORTS "")
foreach(line IN LISTS qr_runtime_lines)
  # Declarations stand at the start of a line; bodies and fields are indented.
  if(NOT line MATCHES "^[A-Za-z_]" OR line MATCHES "^(static|typedef|enum|struct|union) " OR NOT line MATCHES ",$")
    continue()
  endif()
  string(REGEX REPLACE "__attribute__\\(\\([^)]*\\)\\)" "" line "${line}")
  set(name "")
  if(line MATCHES "\\(\\*[ ]*([A-Za-z_][A-Za-z0-9_]*)[ ]*\\)")
    set(name ${CMAKE_MATCH_1})
  elseif(line MATCHES "([A-Za-z_][A-Za-z0-9_]*)[ ]*\\(")
    set(name ${CMAKE_MATCH_1})
  elseif(line MATCHES "([A-Za-z_][A-Za-z0-9_]*)[ ]*(\\[[^]]*\\])?[ ]*,$")
    set(name ${CMAKE_MATCH_1})
  endif()
  if(name)
    list(APPEND QR_RUNTIME_EXPORTS ${name})
  endif()
endforeach()
list(REMOVE_DUPLICATES QR_RUNTIME_EXPORTS)
set(QR_RUNTIME_EXPORT_LIST ${CMAKE_BINARY_DIR}/runtime_exports.list)
set(qr_list "{\n")
foreach(name IN LISTS QR_RUNTIME_EXPORTS)
  string(APPEND qr_list "  ${name};\n")
endforeach()
string(APPEND qr_list "};\n")
file(WRITE ${QR_RUNTIME_EXPORT_LIST}.tmp "${qr_list}")
file(COPY_FILE ${QR_RUNTIME_EXPORT_LIST}.tmp ${QR_RUNTIME_EXPORT_LIST} ONLY_IF_DIFFERENT)
file(REMOVE ${QR_RUNTIME_EXPORT_LIST}.tmp)

function(qr_export_runtime target)
  cmake_parse_arguments(ARG "NO_FORCE" "" "" ${ARGN})
  set(opts "-Wl,--dynamic-list=${QR_RUNTIME_EXPORT_LIST}")
  if(NOT ARG_NO_FORCE)
    foreach(name IN LISTS QR_RUNTIME_EXPORTS)
      list(APPEND opts "-Wl,--undefined=${name}")
    endforeach()
  endif()
  target_link_options(${target} PRIVATE ${opts})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${QR_RUNTIME_EXPORT_LIST})
  target_link_libraries(${target} PRIVATE ${CMAKE_DL_LIBS})
endfunction()
