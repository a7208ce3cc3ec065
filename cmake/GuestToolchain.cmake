# Guest (PS1, MIPS R3000) programs are built with Debian's mipsel cross toolchain.
# The kit's function add_guest_program is in GuestProgram.cmake.
find_program(QR_MIPS_CC mipsel-linux-gnu-gcc)
find_program(QR_MIPS_LD mipsel-linux-gnu-ld)
find_program(QR_MIPS_OBJDUMP mipsel-linux-gnu-objdump)
find_program(QR_MIPS_OBJCOPY mipsel-linux-gnu-objcopy)
# Only programs with C++ sources need it (add_guest_program says so).
find_program(QR_MIPS_CXX mipsel-linux-gnu-g++)
if(NOT QR_MIPS_CC OR NOT QR_MIPS_LD OR NOT QR_MIPS_OBJDUMP)
  message(FATAL_ERROR "mipsel-linux-gnu-gcc not found: run scripts/setup")
endif()
# Only the compiler's own freestanding headers (stdint.h, stddef.h, ...) are
# visible; a cross C library's headers would promise functions that guest
# programs do not have.
execute_process(COMMAND ${QR_MIPS_CC} -print-file-name=include OUTPUT_VARIABLE QR_MIPS_CC_INCLUDE
                OUTPUT_STRIP_TRAILING_WHITESPACE)
# -fno-tree-loop-distribute-patterns: the kit's memset and memcpy must not be
# turned back into calls to themselves.
set(QR_GUEST_CFLAGS -march=r3000 -mabi=32 -msoft-float -mno-abicalls -fno-pic -G0
    -ffreestanding -nostdlib -fno-builtin -O2 -Wall -Wextra
    -nostdinc -isystem ${QR_MIPS_CC_INCLUDE}
    -fno-tree-loop-distribute-patterns -ffunction-sections -fdata-sections)
# C++ guest code: no exceptions, no RTTI, no C++ library and no guard or
# exit-time registration calls that the kit does not provide.
set(QR_GUEST_CXXFLAGS -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit -nostdinc++)
include(GuestProgram)
