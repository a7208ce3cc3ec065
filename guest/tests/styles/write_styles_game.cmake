# Writes the styles program's game files once it is linked: its seeds (the
# functions reached only through pointers: callbacks, the operation and
# comparator tables, the visitors and the virtual functions, found in the
# ELF's symbols) and its game.toml, which names the EXE, its disc and the
# seeds. Each file goes through a temporary name.
# Inputs: NM, ELF, EXE, DISC, SEEDS, OUT.
cmake_policy(SET CMP0057 NEW)
execute_process(
  COMMAND ${NM} ${ELF}
  OUTPUT_VARIABLE symbols
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "write_styles_game: ${NM} ${ELF} failed")
endif()
set(pointer_only vblank_callback dma_irq gpu_done otc_done twice_plus op_add op_mul op_rotl op_mix by_value
                 by_low_byte_desc visit_sum visit_hash)
set(missing ${pointer_only})
set(seeds "")
string(REPLACE "\n" ";" lines "${symbols}")
foreach(line IN LISTS lines)
  # nm writes the addresses sign-extended to 64 bits: the last eight digits.
  set(h "[0-9a-fA-F]")
  if(NOT line MATCHES "^${h}*(${h}${h}${h}${h}${h}${h}${h}${h}) [Tt] (.+)$")
    continue()
  endif()
  set(addr ${CMAKE_MATCH_1})
  set(name ${CMAKE_MATCH_2})
  # The virtual functions of the hierarchy (C++ names, anonymous namespace).
  if(name IN_LIST pointer_only OR name MATCHES "^_ZNK12_GLOBAL__N_1")
    string(TOUPPER "${addr}" addr)
    list(APPEND seeds "  0x${addr}, # ${name}")
    list(REMOVE_ITEM missing ${name})
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "write_styles_game: ${ELF} has no ${missing}")
endif()
list(SORT seeds)
string(REPLACE ";" "\n" seeds "${seeds}")
file(WRITE ${SEEDS}.tmp "# Seeds of the styles program, written by the build (guest/tests/styles).
flavour = \"game\"
# Reached only through pointers the analysis cannot follow.
functions = [
${seeds}
]
")
file(RENAME ${SEEDS}.tmp ${SEEDS})

file(WRITE ${OUT}.tmp "# The styles program as a game, written by the build (guest/tests/styles).
[game]
name = \"Quillrune styles\"
id = \"QRST-00001\"
region = \"NTSC-U\"
exe = \"${EXE}\"
disc = \"${DISC}\"

[recompiler]
seeds = \"${SEEDS}\"
strict = true
# Only code reached from the entry and the seeds: the data after the code is
# never decoded.
discovery = \"reachable\"
")
file(RENAME ${OUT}.tmp ${OUT})
