# Writes the BIOS profile and the recompiler's seeds file for the image just
# built, from the layout header and the linked image's symbols, so that the
# numbers the recompiler sees are those of the image.
#   -DLAYOUT=bios_layout.h -DELF=openbios.elf -DNM=... -DIMAGE=openbios.bin -DOUT_DIR=...
file(READ ${LAYOUT} layout)
string(REGEX MATCHALL "#define BIOS_[A-Z0-9_]+ 0x[0-9A-Fa-f]+" defines "${layout}")
foreach(d IN LISTS defines)
  string(REGEX REPLACE "#define (BIOS_[A-Z0-9_]+) (0x[0-9A-Fa-f]+)" "\\1;\\2" kv "${d}")
  list(GET kv 0 k)
  list(GET kv 1 v)
  set(${k} ${v})
endforeach()
string(REGEX MATCH "#define BIOS_IMAGE_ID \"([A-Z0-9]+)\"" _ "${layout}")
set(image_id ${CMAKE_MATCH_1})

execute_process(COMMAND ${NM} ${ELF} OUTPUT_VARIABLE nm_out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot read the symbols of ${ELF}")
endif()
string(REPLACE "\n" ";" nm_lines "${nm_out}")
foreach(line IN LISTS nm_lines)
  if(line MATCHES "^([0-9a-f]+) [A-Za-z?] ([A-Za-z_0-9]+)$")
    string(LENGTH ${CMAKE_MATCH_1} len)
    math(EXPR start "${len} - 8")
    string(SUBSTRING ${CMAKE_MATCH_1} ${start} 8 addr)
    set(sym_${CMAKE_MATCH_2} 0x${addr})
    # Every global code symbol is a function entry (the tables reach most of
    # them only at run time), except the label inside longjmp and the bounds
    # of the patchable kernel words.
    if(line MATCHES " T ([A-Za-z_0-9]+)$")
      set(name ${CMAKE_MATCH_1})
      if(NOT name MATCHES "^__" AND NOT name MATCHES "^kpatch_" AND NOT name STREQUAL "k_longjmp_exit")
        list(APPEND code_symbols ${name})
      endif()
    endif()
  endif()
endforeach()
foreach(s exc_entry k_exit k_longjmp_exit k_custom_exit_jr __kernel_end __shell_end)
  if(NOT DEFINED sym_${s})
    message(FATAL_ERROR "symbol ${s} missing from ${ELF}")
  endif()
endforeach()

# ROM (KSEG1) address of a kernel run address.
function(kernel_rom out run)
  math(EXPR v "${BIOS_KERNEL_ROM} + ${run} - ${BIOS_KERNEL_RAM}" OUTPUT_FORMAT HEXADECIMAL)
  set(${out} ${v} PARENT_SCOPE)
endfunction()
kernel_rom(kernel_rom_hi ${BIOS_KERNEL_END})
kernel_rom(b0_rom ${BIOS_B0_TABLE})
kernel_rom(c0_rom ${BIOS_C0_TABLE})
kernel_rom(exc_entry_rom ${sym_exc_entry})
kernel_rom(k_exit_rom ${sym_k_exit})
kernel_rom(longjmp_exit_rom ${sym_k_longjmp_exit})
kernel_rom(custom_exit_rom ${sym_k_custom_exit_jr})
math(EXPR shell_rom_hi "${BIOS_SHELL_ROM} + ${sym___shell_end} - ${BIOS_SHELL_RAM}" OUTPUT_FORMAT HEXADECIMAL)
math(EXPR shell_phys "${BIOS_SHELL_RAM} & 0x1FFFFFFF" OUTPUT_FORMAT HEXADECIMAL)
if(NOT DEFINED sym_a0_table_image)
  message(FATAL_ERROR "symbol a0_table_image missing from ${ELF}")
endif()
file(SHA256 ${IMAGE} sha)

set(profile "# Generated from the stock BIOS build; do not edit.
[program]
name = \"Quillrune stock BIOS\"
id = \"${image_id}\"
rom = \"${IMAGE}\"
load_address = \"${BIOS_ROM_BASE}\"
entry_pc = \"${BIOS_ROM_BASE}\"
text_size = \"${BIOS_ROM_SIZE}\"
[program.image]
sha256 = \"${sha}\"
redistributable = true
[recompiler]
seeds = \"${OUT_DIR}/openbios_seeds.toml\"
out_dir = \"generated\"
strict = true
out_stem = \"openbios\"
bios_vectors = [
  { ram_addr = \"0xa0\", index_reg = 9, table_rom_addr = \"${sym_a0_table_image}\", table_count = 192, table_ram_addr = \"${BIOS_A0_TABLE}\" },
  { ram_addr = \"0xb0\", index_reg = 9, table_rom_addr = \"${b0_rom}\", table_count = 108, table_ram_addr = \"${BIOS_B0_TABLE}\" },
  { ram_addr = \"0xc0\", index_reg = 9, table_rom_addr = \"${c0_rom}\", table_count = 32, table_ram_addr = \"${BIOS_C0_TABLE}\" },
]
install_slots = [
  { ram_addr = \"0x80\" }, { ram_addr = \"0xa0\" }, { ram_addr = \"0xb0\" }, { ram_addr = \"0xc0\" },
]
[recompiler.address_model]
normalize_mask = \"0x1FFFFFFF\"
copy = [
  { name = \"kernel\", rom_lo = \"${BIOS_KERNEL_ROM}\", rom_hi = \"${kernel_rom_hi}\", ram_lo = \"${BIOS_KERNEL_RAM}\", runtime_base = \"${BIOS_KERNEL_RAM}\", dispatch_key = \"ram\", kernel_bless = true },
  { name = \"shell\", rom_lo = \"${BIOS_SHELL_ROM}\", rom_hi = \"${shell_rom_hi}\", ram_lo = \"${shell_phys}\", runtime_base = \"${BIOS_SHELL_RAM}\", dispatch_key = \"rom\" },
]
[recompiler.runtime_exports]
shell_entry_phys = \"${shell_phys}\"
deliver_event_ret = \"0x0\"
")

# The exception entry is reached only through the stub the boot code writes at
# 0x80, and the exit routine only through the A0 table.
set(fn_addrs "")
foreach(s IN LISTS code_symbols)
  set(a ${sym_${s}})
  if(a LESS 0x10000)
    kernel_rom(a ${a})
  elseif(a GREATER_EQUAL 0x80030000 AND a LESS 0x80100000)
    math(EXPR a "${BIOS_SHELL_ROM} + ${a} - ${BIOS_SHELL_RAM}" OUTPUT_FORMAT HEXADECIMAL)
  endif()
  list(APPEND fn_addrs ${a})
endforeach()
# Every word of the call tables is a function entry too: the unimplemented
# slots point at their own trap words, which no symbol names.
function(table_targets out rom count)
  math(EXPR off "${rom} - ${BIOS_ROM_BASE}")
  math(EXPR len "${count} * 4")
  file(READ ${IMAGE} hex OFFSET ${off} LIMIT ${len} HEX)
  set(targets "")
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    math(EXPR p "${i} * 8")
    string(SUBSTRING "${hex}" ${p} 8 w)
    string(REGEX REPLACE "^(..)(..)(..)(..)$" "\\4\\3\\2\\1" w "${w}")
    math(EXPR a "0x${w}" OUTPUT_FORMAT HEXADECIMAL)
    if(a LESS 0x10000)
      kernel_rom(a ${a})
    endif()
    list(APPEND targets ${a})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()
table_targets(a0_targets ${sym_a0_table_image} 192)
table_targets(b0_targets ${b0_rom} 108)
table_targets(c0_targets ${c0_rom} 32)
list(APPEND fn_addrs ${a0_targets} ${b0_targets} ${c0_targets})
list(REMOVE_DUPLICATES fn_addrs)
set(function_list "")
foreach(a IN LISTS fn_addrs)
  string(APPEND function_list "\"${a}\", ")
endforeach()
kernel_rom(kdata_lo ${sym___kdata_start})
kernel_rom(kdata_hi ${sym___kdata_end})
kernel_rom(tables_hi ${BIOS_KERNEL_END})

# Kernel words that may change while the system runs: kpatch_<n>_lo and
# kpatch_<n>_hi bound range n (kernel RAM addresses, [lo, hi)).
set(patch_list "")
foreach(n RANGE 1 16)
  if(DEFINED sym_kpatch_${n}_lo OR DEFINED sym_kpatch_${n}_hi)
    if(NOT DEFINED sym_kpatch_${n}_lo OR NOT DEFINED sym_kpatch_${n}_hi)
      message(FATAL_ERROR "${ELF}: kpatch_${n}_lo and kpatch_${n}_hi must both be defined")
    endif()
    if(NOT sym_kpatch_${n}_lo LESS sym_kpatch_${n}_hi)
      message(FATAL_ERROR "${ELF}: kernel patch range ${n} is empty")
    endif()
    string(APPEND patch_list "[\"${sym_kpatch_${n}_lo}\", \"${sym_kpatch_${n}_hi}\"], ")
  endif()
endforeach()

set(seeds "# Generated from the stock BIOS build; do not edit.
flavour = \"bios\"
image_id = \"${image_id}\"
bundled = true
kernel_patch_ranges = [${patch_list}]
functions = [${function_list}]
data = [[\"${sym___romdata_start}\", \"${sym___romdata_end}\"], [\"${kdata_lo}\", \"${kdata_hi}\"], [\"${c0_rom}\", \"${tables_hi}\"]]
exception_exits = [\"${longjmp_exit_rom}\", \"${custom_exit_rom}\"]
")

foreach(pair "openbios.toml;profile" "openbios_seeds.toml;seeds")
  list(GET pair 0 name)
  list(GET pair 1 var)
  file(WRITE ${OUT_DIR}/${name}.tmp "${${var}}")
  file(RENAME ${OUT_DIR}/${name}.tmp ${OUT_DIR}/${name})
endforeach()
