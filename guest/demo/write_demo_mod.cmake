# Writes the demo's bundled mod package: one feature, off until the player
# turns it on, that rewrites the title line in RAM at the game's entry. The
# title's address comes from the linked program, so the manifest is written
# once the program is linked (to a temporary name, then renamed).
# Inputs: EXE (the PS-X EXE), OUT (manifest.toml to write).
file(READ ${EXE} image HEX)
# "QUILLRUNE DEMO" and its terminator.
set(title "5155494c4c52554e452044454d4f00")
string(FIND "${image}" "${title}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "write_demo_mod: the title text is not in ${EXE}")
endif()
# The text segment's load address (header offset 0x18, little-endian) and
# its first byte in the file (0x800).
string(SUBSTRING "${image}" 48 8 le)
string(SUBSTRING "${le}" 6 2 b3)
string(SUBSTRING "${le}" 4 2 b2)
string(SUBSTRING "${le}" 2 2 b1)
string(SUBSTRING "${le}" 0 2 b0)
math(EXPR address "0x${b3}${b2}${b1}${b0} + ${at} / 2 - 2048" OUTPUT_FORMAT HEXADECIMAL)
set(text
    "# The demo's own mod package, written by the build (guest/demo/CMakeLists.txt).
format_version = 9
id = \"quillrune-demo.title\"
version = \"1.0.0\"
name = \"Demo title\"
description = \"Shows MODDED DEMO as the demo's title line.\"

[[target]]
game_id = \"QRDM-00001\"

[[feature]]
id = \"modded-title\"
name = \"Modded title\"
default_enabled = false

[[patch]]
feature = \"modded-title\"
target = \"main_exe\"
address = ${address}
expected = \"5155494c4c52554e452044454d4f\"
replace = \"20204d4f444445442044454d4f20\"
")
file(WRITE ${OUT}.tmp "${text}")
file(RENAME ${OUT}.tmp ${OUT})
