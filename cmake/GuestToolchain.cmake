# Guest (PS1, MIPS R3000) programs are built with Debian's mipsel cross toolchain.
# The kit's functions (add_guest_program) live in guest/CMakeLists.txt.
find_program(QR_MIPS_CC mipsel-linux-gnu-gcc)
find_program(QR_MIPS_LD mipsel-linux-gnu-ld)
find_program(QR_MIPS_OBJDUMP mipsel-linux-gnu-objdump)
find_program(QR_MIPS_OBJCOPY mipsel-linux-gnu-objcopy)
if(NOT QR_MIPS_CC OR NOT QR_MIPS_LD)
  message(FATAL_ERROR "mipsel-linux-gnu-gcc not found: run scripts/setup")
endif()
set(QR_GUEST_CFLAGS -march=r3000 -mabi=32 -msoft-float -mno-abicalls -fno-pic -G0
    -ffreestanding -nostdlib -fno-builtin -O2 -Wall -Wextra)
