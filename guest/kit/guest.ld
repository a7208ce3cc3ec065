/* Guest programs are linked to run from KSEG0 at 0x80010000, the first
   address above the area the BIOS keeps for itself. Code and initialised data
   form one contiguous image (the PS-X EXE payload); the BSS follows it. */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(_start)

__stack_top = 0x801FFFF0;   /* top of the 2 MiB of main RAM, 16-byte aligned */

SECTIONS
{
  . = 0x80010000;
  .text : {
    KEEP(*(.text.start))
    *(.text .text.*)
    __text_end = .;
  }
  /* Read-only data stays out of .text so that the instruction check only
     looks at code. */
  .rodata : { *(.rodata .rodata.*) }
  .data : {
    *(.data .data.*)
    *(.sdata .sdata.*)
    . = ALIGN(4);
  }
  _gp = ALIGN(16) + 0x7FF0;
  .bss (NOLOAD) : {
    . = ALIGN(4);
    __bss_start = .;
    *(.sbss .sbss.*)
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(4);
    __bss_end = .;
  }
  _end = .;
  /DISCARD/ : {
    *(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.comment) *(.gnu.attributes) *(.note .note.*)
    *(.eh_frame*) *(.mdebug.*)
  }
}
