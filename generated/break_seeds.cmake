# Writes a seeds file that ends the code of a PS-X EXE at its first word equal
# to WORD_HEX (8 hex digits, little-endian bytes as in the file), so that the
# generated code leaves there instead of running past it.
# Usage: cmake -DEXE=... -DWORD_HEX=0d00d202 -DOUT=... -P break_seeds.cmake
file(READ ${EXE} hex HEX)
string(LENGTH "${hex}" n)
set(pos 4096)  # payload starts at 0x800 bytes = 4096 hex digits
set(found -1)
while(pos LESS n)
  string(SUBSTRING "${hex}" ${pos} 8 w)
  if(w STREQUAL "${WORD_HEX}")
    set(found ${pos})
    break()
  endif()
  math(EXPR pos "${pos} + 8")
endwhile()
if(found LESS 0)
  message(FATAL_ERROR "${EXE}: no word ${WORD_HEX}")
endif()
# Load address: header word at 0x18 (hex digits 48..55, little-endian).
string(SUBSTRING "${hex}" 48 8 la)
string(SUBSTRING "${la}" 6 2 b3)
string(SUBSTRING "${la}" 4 2 b2)
string(SUBSTRING "${la}" 2 2 b1)
string(SUBSTRING "${la}" 0 2 b0)
math(EXPR addr "0x${b3}${b2}${b1}${b0} + (${found} - 4096) / 2" OUTPUT_FORMAT HEXADECIMAL)
math(EXPR addr_end "${addr} + 4" OUTPUT_FORMAT HEXADECIMAL)
file(WRITE ${OUT}.tmp "flavour = \"game\"\ndata = [[${addr}, ${addr_end}]]\n")
file(RENAME ${OUT}.tmp ${OUT})
