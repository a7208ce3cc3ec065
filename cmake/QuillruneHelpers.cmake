# qr_add_subsystem(<name> [SOURCES ...] [LIBS ...])
# One static library per subsystem folder, named qr_<name>. Without SOURCES every
# .cpp/.c file of the folder (not recursing) is compiled. Includes are rooted at
# the repository so headers read "core/bus.h"; include/ is on the path too,
# because generated code includes the runtime header by its bare name.
function(qr_add_subsystem name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS
         ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
    # A program's entry file is the executable's, not the library's.
    list(FILTER ARG_SOURCES EXCLUDE REGEX "/main\\.cpp$")
  endif()
  add_library(qr_${name} STATIC ${ARG_SOURCES})
  target_include_directories(qr_${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)
  target_compile_options(qr_${name} PRIVATE ${QR_WARNINGS})
  target_link_libraries(qr_${name} PUBLIC fmt::fmt Threads::Threads ${ARG_LIBS})
  set_property(GLOBAL APPEND PROPERTY QR_SUBSYSTEM_LIBS qr_${name})
endfunction()

# qr_runtime_libs(<out-var> [<game unit>]): every subsystem library in one
# rescanned link group, so subsystems may call each other in any direction;
# with a game unit given, that library in the place of the build's own.
function(qr_runtime_libs out)
  get_property(libs GLOBAL PROPERTY QR_SUBSYSTEM_LIBS)
  if(ARGC GREATER 1)
    list(TRANSFORM libs REPLACE "^qr_game_generated$" "${ARGV1}")
  endif()
  list(JOIN libs "," joined)
  set(${out} "$<LINK_GROUP:RESCAN,${joined}>" PARENT_SCOPE)
endfunction()
