/* The kit's layout, except that the BSS the packer reads claims the first
   0x100 bytes of the code (see odd_expected.h). */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(_start)

__stack_top = 0x801FFFF0;

SECTIONS
{
  . = 0x80010000;
  .text : {
    KEEP(*(.text.start))
    *(.text .text.*)
  }
  .rodata : { *(.rodata .rodata.*) }
  .data : {
    *(.data .data.*)
    *(.sdata .sdata.*)
    . = ALIGN(4);
  }
  _gp = ALIGN(16) + 0x7FF0;
  .bss (NOLOAD) : {
    *(.sbss .sbss.*)
    *(.bss .bss.*)
    *(COMMON)
  }
  __bss_start = 0x80010000;
  __bss_end = 0x80010100;
  /DISCARD/ : {
    *(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.comment) *(.gnu.attributes) *(.note .note.*)
    *(.eh_frame*) *(.mdebug.*)
  }
}
