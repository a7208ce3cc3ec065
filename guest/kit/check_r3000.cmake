# Fails when a guest program's code holds an instruction the R3000 lacks.
#   cmake -DELF=<program.elf> -DOBJDUMP=<mipsel objdump> -P check_r3000.cmake
#
# The code sections are disassembled as R3000 code: any word the R3000 decoder
# cannot name (".word": MIPS II and later, e.g. beql, movn, teq, sync, 3-operand
# mul, ldc1, 64-bit operations) is refused, and so are the encodings it names but
# no R3000 program may use: coprocessor 0 loads and stores (ll and sc on later
# CPUs), coprocessor 3 loads and stores (pref and friends), and every
# coprocessor 1 (FPU) instruction. Offending words are then named with a MIPS64
# decoder. Data belongs in .rodata or .data, never in code sections. The one
# exception: a word at a symbol named qr_reserved_* is placed in the code on
# purpose, for a test of the reserved-instruction exception.
if(NOT ELF OR NOT OBJDUMP)
  message(FATAL_ERROR "check_r3000.cmake needs ELF and OBJDUMP")
endif()

execute_process(COMMAND ${OBJDUMP} -d -m mips:3000 ${ELF}
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump failed on ${ELF}: ${errors}")
endif()

set(bad_regex "^(\\.word|lwc0|swc0|lwc3|swc3|lwc1|swc1|ldc1|sdc1|mfc1|mtc1|cfc1|ctc1|bc1f|bc1t|bc1fl|bc1tl|c1|.*\\.(s|d|w|l|ps))$")
string(REPLACE "\n" ";" lines "${listing}")
set(bad_addresses "")
set(reserved_addresses "")
set(count 0)
foreach(line IN LISTS lines)
  # "80010040 <qr_reserved_ri>:"
  if(line MATCHES "^([0-9a-f]+) <qr_reserved_[A-Za-z0-9_]*>:$")
    string(REGEX REPLACE "^0+([0-9a-f])" "\\1" reserved "${CMAKE_MATCH_1}")
    list(APPEND reserved_addresses ${reserved})
  endif()
  # "80010000:\t3c1c8001 \tlui\tgp,0x8001"
  if(line MATCHES "^ *([0-9a-f]+):\t([0-9a-f]+) +\t([^\t ]+)")
    set(address ${CMAKE_MATCH_1})
    set(mnemonic ${CMAKE_MATCH_3})
    list(FIND reserved_addresses ${address} planted)
    if(mnemonic MATCHES "${bad_regex}" AND planted EQUAL -1)
      list(APPEND bad_addresses ${address})
      math(EXPR count "${count} + 1")
    endif()
  endif()
endforeach()

if(count EQUAL 0)
  return()
endif()

execute_process(COMMAND ${OBJDUMP} -d -m mips:isa64r2 ${ELF} OUTPUT_VARIABLE named)
string(REPLACE "\n" ";" named_lines "${named}")
set(report "")
set(shown 0)
foreach(line IN LISTS named_lines)
  if(shown LESS 20 AND line MATCHES "^ *([0-9a-f]+):\t")
    list(FIND bad_addresses ${CMAKE_MATCH_1} found)
    if(NOT found EQUAL -1)
      string(APPEND report "\n  ${line}")
      math(EXPR shown "${shown} + 1")
    endif()
  endif()
endforeach()
message(FATAL_ERROR "${ELF}: ${count} instruction(s) the R3000 does not have:${report}")
