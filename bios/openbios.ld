/* Layout of the stock BIOS image (run through the C preprocessor with
   bios_layout.h). ROM code runs in place in KSEG1; the shell and the kernel
   are copied to RAM and linked where they run. */
#include "bios_layout.h"

OUTPUT_ARCH(mips)
ENTRY(reset_vector)

SECTIONS
{
  . = BIOS_ROM_BASE;
  .reset BIOS_ROM_BASE : SUBALIGN(4) { KEEP(*(.reset)) }
  ASSERT(. <= BIOS_BEV_VECTOR, "reset code overlaps the exception vector")
  . = BIOS_BEV_VECTOR;
  .bev BIOS_BEV_VECTOR : SUBALIGN(4) { KEEP(*(.bev)) }
  ASSERT(. <= BIOS_BOOT_ENTRY, "exception vector overlaps the boot entry")
  .rom BIOS_BOOT_ENTRY : SUBALIGN(4) {
    KEEP(*(.boot))
    *qrb_rom_*(.text .text.*)
  }
  .romdata : {
    __romdata_start = .;
    *qrb_rom_*(.rodata .rodata.* .data .data.*)
    __romdata_end = .;
  }
  ASSERT(. <= BIOS_ROM_CODE_END, "ROM code reaches the shell")

  .shell BIOS_SHELL_RAM : AT(BIOS_SHELL_ROM) {
    __shell_ram = .;
    KEEP(*(.shell_entry))
    *qrb_sh_*(.text .text.*)
  }
  .shdata : AT(BIOS_SHELL_ROM + (ADDR(.shdata) - BIOS_SHELL_RAM)) {
    *qrb_sh_*(.rodata .rodata.* .data .data.*)
    . = ALIGN(4);
    __shell_end = .;
  }
  __shell_rom = LOADADDR(.shell);
  ASSERT(__shell_end - __shell_ram <= BIOS_SHELL_MAX, "shell too large")

  /* The dispatchers, the traps and the basic services come first; the
     exception entry sits at its fixed place after them, followed by the
     handler body and every other kernel file. */
  .kernel BIOS_KERNEL_RAM : AT(BIOS_KERNEL_ROM) SUBALIGN(4) {
    __kernel_ram = .;
    *qrb_k_entry.S.o(.text)
    *qrb_k_kernel.c.o(.text .text.*)
  }
  ASSERT(. <= BIOS_EXC_ENTRY, "kernel code before the exception entry reaches it")
  .kexc BIOS_EXC_ENTRY : AT(BIOS_KERNEL_ROM + (BIOS_EXC_ENTRY - BIOS_KERNEL_RAM)) SUBALIGN(4) {
    KEEP(*(.kexc))
    *qrb_k_*(.text .text.*)
  }
  .kdata : AT(BIOS_KERNEL_ROM + (ADDR(.kdata) - BIOS_KERNEL_RAM)) {
    __kdata_start = .;
    *qrb_k_*(.rodata .rodata.* .data .data.*)
    __kdata_end = .;
  }
  .ktables BIOS_C0_TABLE : AT(BIOS_KERNEL_ROM + (BIOS_C0_TABLE - BIOS_KERNEL_RAM)) {
    KEEP(*(.c0table))
    . = BIOS_B0_TABLE - BIOS_C0_TABLE;
    KEEP(*(.b0table))
    . = BIOS_X_TABLE - BIOS_C0_TABLE;
    KEEP(*(.xtable))
    . = BIOS_KERNEL_END - BIOS_C0_TABLE;
    __kernel_end = .;
  }
  __kernel_rom = LOADADDR(.kernel);
  ASSERT(LOADADDR(.ktables) - LOADADDR(.kernel) == BIOS_C0_TABLE - BIOS_KERNEL_RAM, "kernel copy not contiguous")

  /* Kernel variables live at fixed addresses (bios_layout.h); nothing may be
     left in a section the image does not carry. */
  .bss (NOLOAD) : { *(.bss .bss.* .sbss .sbss.* COMMON) }
  ASSERT(SIZEOF(.bss) == 0, "the BIOS has no .bss: use the fixed kernel addresses")
  /DISCARD/ : { *(.comment) *(.note*) *(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.gnu.attributes) }
}
