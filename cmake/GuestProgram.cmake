# add_guest_program(<name> [SOURCES] <source>... [LINKER_SCRIPT <script>]
#                   [INCLUDES <dir>...] [SYSTEM_INCLUDES <dir>...] [DEFINES <NAME=value>...]
#                   [PHYSICAL_ENTRY])
#
# Builds a guest program with the mipsel cross compiler: compiles the sources
# (C, C++ or assembly, relative to the calling folder) together with the kit's crt0
# and freestanding library, links them with the kit's linker script (KSEG0
# 0x80010000) or the one given, checks that the code uses only R3000
# instructions, and packs the result into ${CMAKE_BINARY_DIR}/guest/<name>.exe
# (the linked image stays beside it as <name>.elf). The program becomes part of
# the target qr_guest_programs. Usable from any folder. PHYSICAL_ENTRY writes the
# header's load address and entry in their physical (KUSEG) form, so a program
# whose code is compiled in runs it compiled from its entry on (psxexe-pack
# --physical).
#
# C++ sources (.cpp) are built with the cross g++ without exceptions, RTTI or
# the C++ library: the kit gives them what it gives C, nothing more.
#
# Sources see the repository root and guest/kit/include on the include path
# (#include <qrlib.h>, #include "guest/checksum/checksum_expected.h");
# SYSTEM_INCLUDES hold other people's headers, whose warnings are theirs.
if(NOT TARGET qr_guest_programs)
  add_custom_target(qr_guest_programs ALL)
endif()

set(QR_GUEST_KIT_DIR ${CMAKE_CURRENT_LIST_DIR}/../guest/kit)
get_filename_component(QR_GUEST_KIT_DIR ${QR_GUEST_KIT_DIR} ABSOLUTE)
set(QR_GUEST_KIT_SOURCES ${QR_GUEST_KIT_DIR}/crt0.S ${QR_GUEST_KIT_DIR}/qrlib.c ${QR_GUEST_KIT_DIR}/gcc_helpers.c)
set(QR_GUEST_LDFLAGS -nostdlib -static -no-pie -Wl,--gc-sections -Wl,--no-warn-rwx-segments
    -Wl,--build-id=none)

function(add_guest_program name)
  cmake_parse_arguments(ARG "PHYSICAL_ENTRY" "LINKER_SCRIPT" "SOURCES;INCLUDES;SYSTEM_INCLUDES;DEFINES" ${ARGN})
  set(sources ${ARG_SOURCES} ${ARG_UNPARSED_ARGUMENTS})
  if(NOT sources)
    message(FATAL_ERROR "add_guest_program(${name}): no sources")
  endif()
  set(script ${QR_GUEST_KIT_DIR}/guest.ld)
  if(ARG_LINKER_SCRIPT)
    get_filename_component(script ${ARG_LINKER_SCRIPT} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()

  set(out_dir ${CMAKE_BINARY_DIR}/guest)
  set(obj_dir ${out_dir}/obj/${name})
  set(flags ${QR_GUEST_CFLAGS} -I${CMAKE_SOURCE_DIR} -I${QR_GUEST_KIT_DIR}/include)
  foreach(dir IN LISTS ARG_INCLUDES)
    get_filename_component(dir ${dir} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND flags -I${dir})
  endforeach()
  foreach(dir IN LISTS ARG_SYSTEM_INCLUDES)
    get_filename_component(dir ${dir} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND flags -isystem ${dir})
  endforeach()
  foreach(def IN LISTS ARG_DEFINES)
    list(APPEND flags -D${def})
  endforeach()

  set(objects "")
  set(index 0)
  foreach(src IN LISTS QR_GUEST_KIT_SOURCES sources)
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    get_filename_component(base ${src} NAME)
    # The index keeps two sources of the same name apart.
    set(obj ${obj_dir}/${index}_${base}.o)
    set(compiler ${QR_MIPS_CC})
    set(lang_flags "")
    if(abs MATCHES "\\.cpp$")
      if(NOT QR_MIPS_CXX)
        message(FATAL_ERROR "add_guest_program(${name}): ${src} is C++ and mipsel-linux-gnu-g++ was not found: "
                            "run scripts/setup")
      endif()
      set(compiler ${QR_MIPS_CXX})
      set(lang_flags ${QR_GUEST_CXXFLAGS})
    endif()
    add_custom_command(
      OUTPUT ${obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${obj_dir}
      COMMAND ${compiler} ${flags} ${lang_flags} -MD -MF ${obj}.d -c ${abs} -o ${obj}
      DEPENDS ${abs}
      DEPFILE ${obj}.d
      COMMENT "Guest: compiling ${name}/${base}"
      VERBATIM)
    list(APPEND objects ${obj})
    math(EXPR index "${index} + 1")
  endforeach()

  set(pack_flags "")
  if(ARG_PHYSICAL_ENTRY)
    set(pack_flags --physical)
  endif()
  set(elf ${out_dir}/${name}.elf)
  set(exe ${out_dir}/${name}.exe)
  add_custom_command(
    OUTPUT ${elf}
    COMMAND ${QR_MIPS_CC} ${QR_GUEST_CFLAGS} ${QR_GUEST_LDFLAGS} -T ${script} -Wl,-Map=${obj_dir}/${name}.map
            ${objects} -o ${elf}
    DEPENDS ${objects} ${script}
    COMMENT "Guest: linking ${name}.elf"
    VERBATIM)
  # The instruction check runs before packing: a refused program leaves no
  # .exe behind that a later build would take as up to date.
  add_custom_command(
    OUTPUT ${exe}
    COMMAND ${CMAKE_COMMAND} -DELF=${elf} -DOBJDUMP=${QR_MIPS_OBJDUMP} -P ${QR_GUEST_KIT_DIR}/check_r3000.cmake
    COMMAND $<TARGET_FILE:qr_psxexe_pack> ${pack_flags} ${elf} ${exe}
    DEPENDS ${elf} qr_psxexe_pack ${QR_GUEST_KIT_DIR}/check_r3000.cmake
    COMMENT "Guest: checking and packing ${name}.exe"
    VERBATIM)
  add_custom_target(guest_${name} DEPENDS ${exe})
  add_dependencies(qr_guest_programs guest_${name})
endfunction()
