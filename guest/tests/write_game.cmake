# Writes a test program's game files once it is linked: its game.toml, which
# names the EXE, its disc and its seeds, and, unless the program brings a seeds
# file of its own (SEEDS_GIVEN), the seeds: the functions reached only through
# pointers (callbacks, handlers, tables, virtual functions), found by name in
# the ELF's symbols, and the data the linker placed after the code. Each file goes through a temporary name.
# Inputs: NM, ELF, EXE, DISC, SEEDS, OUT, TITLE, ID, FOLDER, POINTERS (names
# separated by commas), PATTERN (a regular expression of more such names),
# SEEDS_GIVEN.
cmake_policy(SET CMP0057 NEW)
if(NOT SEEDS_GIVEN)
  execute_process(
    COMMAND ${NM} ${ELF}
    OUTPUT_VARIABLE symbols
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "write_game: ${NM} ${ELF} failed")
  endif()
  string(REPLACE "," ";" pointer_only "${POINTERS}")
  set(missing ${pointer_only})
  set(seeds "")
  string(REPLACE "\n" ";" lines "${symbols}")
  foreach(line IN LISTS lines)
    # nm writes the addresses sign-extended to 64 bits: the last eight digits.
    set(h "[0-9a-fA-F]")
    if(line MATCHES "^${h}*(${h}${h}${h}${h}${h}${h}${h}${h}) [Bb] __bss_start$")
      set(data_end ${CMAKE_MATCH_1})
    endif()
    if(NOT line MATCHES "^${h}*(${h}${h}${h}${h}${h}${h}${h}${h}) [Tt] (.+)$")
      continue()
    endif()
    set(addr ${CMAKE_MATCH_1})
    set(name ${CMAKE_MATCH_2})
    if(name STREQUAL "__text_end")
      set(text_end ${addr})
    endif()
    set(wanted FALSE)
    if(name IN_LIST pointer_only)
      set(wanted TRUE)
    elseif(PATTERN AND name MATCHES "${PATTERN}")
      set(wanted TRUE)
    endif()
    if(wanted)
      string(TOUPPER "${addr}" addr)
      list(APPEND seeds "  0x${addr}, # ${name}")
      list(REMOVE_ITEM missing ${name})
    endif()
  endforeach()
  if(missing)
    message(FATAL_ERROR "write_game: ${ELF} has no ${missing}")
  endif()
  if(NOT text_end OR NOT data_end)
    message(FATAL_ERROR "write_game: ${ELF} has no __text_end or __bss_start")
  endif()
  list(SORT seeds)
  string(REPLACE ";" "\n" seeds "${seeds}")
  file(WRITE ${SEEDS}.tmp "# Seeds of the ${TITLE} program, written by the build (${FOLDER}).
flavour = \"game\"
# Reached only through pointers the analysis cannot follow.
functions = [
${seeds}
]
# The read-only and initialised data after the code: the analysis would walk
# into it past a call that never comes back.
data = [[0x${text_end}, 0x${data_end}]]
")
  file(RENAME ${SEEDS}.tmp ${SEEDS})
  # Only code reached from the entry and the seeds: the data after the code
  # is never decoded.
  set(rules "strict = true\ndiscovery = \"reachable\"\n")
else()
  # The program's seeds file sets the rules.
  set(rules "")
endif()

file(WRITE ${OUT}.tmp "# The ${TITLE} program as a game, written by the build (${FOLDER}).
[game]
name = \"Quillrune ${TITLE}\"
id = \"${ID}\"
region = \"NTSC-U\"
exe = \"${EXE}\"
disc = \"${DISC}\"

[recompiler]
seeds = \"${SEEDS}\"
${rules}")
file(RENAME ${OUT}.tmp ${OUT})
