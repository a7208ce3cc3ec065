/* Addresses of the stock BIOS that the runtime, the linker script and the
 * tests all rely on. One list, included by the BIOS sources (C and assembly),
 * the linker script (through the C preprocessor) and the host tests. */
#ifndef QR_BIOS_LAYOUT_H
#define QR_BIOS_LAYOUT_H

#define BIOS_ROM_BASE 0xBFC00000
#define BIOS_ROM_SIZE 0x80000
#define BIOS_BOOT_ENTRY 0xBFC001AC
#define BIOS_BEV_VECTOR 0xBFC00180
#define BIOS_ROM_CODE_END 0xBFC0A500

/* The shell: ROM copy and where it runs. */
#define BIOS_SHELL_ROM 0xBFC0A500
#define BIOS_SHELL_RAM 0x80030000
#define BIOS_SHELL_MAX 0x13D44

/* The kernel: ROM copy and where it runs (KUSEG: segment bits zero). */
#define BIOS_KERNEL_ROM 0xBFC1E4D4
#define BIOS_KERNEL_RAM 0x00000500
#define BIOS_KERNEL_END 0x00004BA0
/* The exception entry the stub at 0x80 jumps to; the code before it in the
 * kernel copy (dispatchers, traps, kernel services) must end below it. */
#define BIOS_EXC_ENTRY 0x000027AC
#define BIOS_C0_TABLE 0x0000494C
#define BIOS_B0_TABLE 0x000049CC
#define BIOS_X_TABLE 0x00004B7C
#define BIOS_A0_TABLE 0x00000200
#define BIOS_A0_COUNT 192
#define BIOS_B0_COUNT 108
#define BIOS_C0_COUNT 32

/* Kernel variables after the kernel copy: the boot record, then the text
 * ring ("QTTY" magic, write index, bytes; the index counts every byte ever
 * written, the byte goes to bytes[index % size]). */
#define BIOS_BOOT_RECORD 0x00004BA0
#define BIOS_BOOT_STAGE (BIOS_BOOT_RECORD + 0)
#define BIOS_BOOT_SHELL_V0 (BIOS_BOOT_RECORD + 4)
#define BIOS_TTY_RING 0x00004BB0
#define BIOS_TTY_MAGIC 0x59545451 /* "QTTY" */
#define BIOS_TTY_BYTES 0x1000
/* Every byte of text output also goes to the transmit register of the
 * expansion-2 serial port (channel A), which the runtime prints. */
#define BIOS_TTY_PORT 0xBF802023
/* Kernel variables: custom exception exit buffer, interrupt chain heads,
 * the "inside the exception handler" flag. */
#define BIOS_CUSTOM_EXIT 0x00005C00
#define BIOS_INT_CHAINS 0x00005C10 /* four priority chain heads */
#define BIOS_IN_EXCEPTION 0x00005C20
/* Non-zero once CdRemove took the kernel's CD-ROM interrupt service out: the
 * line is then the program's. */
#define BIOS_CD_REMOVED 0x00005C24
/* What SYSTEM.CNF asked for (0 when absent) and the stack the program got. */
#define BIOS_CNF_TCB 0x00005C30
#define BIOS_CNF_EVENT 0x00005C34
#define BIOS_CNF_STACK 0x00005C38
#define BIOS_BOOT_EXE_SP 0x00005C3C
/* The shell's drive polls when nothing booted: how many it made and the
 * status byte of the last (BIOS_SHELL_NO_ANSWER when the drive was silent). */
#define BIOS_SHELL_POLLS 0x00005C40
#define BIOS_SHELL_DRIVE_STAT 0x00005C44
#define BIOS_SHELL_NO_ANSWER 0xFFFFFFFF
/* The serial-port driver (pads and memory cards): the pad buffers InitPad
 * was given (address and size per port), whether the VBlank service reads
 * the pads, whether it then acknowledges the VBlank line itself
 * (ChangeClearPad), whether it runs queued card commands (StartCard), the
 * queued command ('R' or 'W', 0 none), its port, sector and destination,
 * the one-shot leave to use a card reporting itself new (B0 0x50), and a
 * flag set while a transaction runs outside the VBlank service. The frame
 * of a queued write waits in the card buffer. */
#define BIOS_SIO_VARS 0x00005D00
#define BIOS_PAD_BUF(port) (BIOS_SIO_VARS + 8 * (port))
#define BIOS_PAD_SIZE(port) (BIOS_SIO_VARS + 8 * (port) + 4)
#define BIOS_PAD_STARTED (BIOS_SIO_VARS + 0x10)
#define BIOS_PAD_CLEAR (BIOS_SIO_VARS + 0x14)
#define BIOS_CARD_STARTED (BIOS_SIO_VARS + 0x18)
#define BIOS_CARD_OP (BIOS_SIO_VARS + 0x1C)
#define BIOS_CARD_PORT (BIOS_SIO_VARS + 0x20)
#define BIOS_CARD_SECTOR (BIOS_SIO_VARS + 0x24)
#define BIOS_CARD_DST (BIOS_SIO_VARS + 0x28)
#define BIOS_CARD_NEW_OK (BIOS_SIO_VARS + 0x2C)
#define BIOS_SIO_BUSY (BIOS_SIO_VARS + 0x30)
/* The older pad calls (B0 0x15/0x16): where the VBlank service stores both
 * pads' buttons (0: not started that way), and the kernel's own two 4-byte
 * pad buffers it reads them into. */
#define BIOS_PAD_OLD_DEST (BIOS_SIO_VARS + 0x34)
#define BIOS_PAD_OLD_BUF(port) (BIOS_SIO_VARS + 0x40 + 4 * (port))
#define BIOS_CARD_BUF 0x00005E00
/* The devices programs added (B0 0x47): a copy of each one's control block
 * (its first word the name's address), a zero name word marking a free slot.
 * The built-in drivers ("tty", "cdrom", "bu") are not listed here. */
#define BIOS_DEV_TABLE 0x00005E80
#define BIOS_DEV_DCB_BYTES 0x50
#define BIOS_DEV_COUNT 4
#define BIOS_KERNEL_BSS_END 0x00006000
#define BIOS_EXC_STACK_TOP 0x00006800

/* Control blocks (KSEG1 addresses, as the kernel words hold them), carved
 * from the kernel heap 0xE000-0xFFFF: the process control block, then the
 * TCBs, then the event blocks. */
#define BIOS_PCB 0xA000E000
#define BIOS_TCB_BASE 0xA000E010
#define BIOS_HEAP_END 0xA0010000
#define BIOS_TCB_COUNT 4
#define BIOS_EVCB_COUNT 16
#define BIOS_TCB_MAX 32
#define BIOS_DEFAULT_STACK 0x801FFFF0

/* Break codes: an unimplemented table slot stops the run with
 * (table << 8) | function (0xA0xx, 0xB0xx, 0xC0xx); an exception the kernel
 * does not serve with 0xE000 | its cause code. */
#define BIOS_TRAP_CODE(table, fn) (((table) << 8) | (fn))
#define BIOS_EXC_BREAK_CODE(cause) (0xE000 | (cause))

/* Events the default interrupt handlers deliver (class, spec). */
#define BIOS_EV_RCNT(n) (0xF2000000 + (n)) /* root counter n; 3 is VBlank */
#define BIOS_EV_CDROM 0xF0000003
#define BIOS_EV_DMA 0xF0000004
#define BIOS_EV_CARD 0xF0000011
#define BIOS_EVSP_INT 0x0002
#define BIOS_EVSP_IOE 0x0004
#define BIOS_EVSP_TIMOUT 0x0100
#define BIOS_EVSP_NEW 0x2000
#define BIOS_EVSP_ACK 0x0010
#define BIOS_EVSP_COMP 0x0020
#define BIOS_EVSP_DR 0x0040
#define BIOS_EVSP_DE 0x0080
#define BIOS_EVSP_UNKNOWN 0x4000
#define BIOS_EVSP_ERROR 0x8000

/* Boot stages recorded at BIOS_BOOT_STAGE. */
#define BIOS_STAGE_KERNEL_COPIED 1
#define BIOS_STAGE_TABLES_READY 2
#define BIOS_STAGE_BEV_CLEAR 3
#define BIOS_STAGE_SHELL_RETURNED 4
#define BIOS_STAGE_NO_DISC 5
#define BIOS_STAGE_CNF_READ 6
#define BIOS_STAGE_EXE_LOADED 7
#define BIOS_STAGE_GAME_ENTRY 8

/* The disc boot's sector buffer and what it found (boot record words). */
#define BIOS_SECTOR_BUF 0x00007000
#define BIOS_CD_RESPONSE 0x00007800
#define BIOS_BOOT_EXE_LBA (BIOS_BOOT_RECORD + 8)
#define BIOS_BOOT_EXE_PC (BIOS_BOOT_RECORD + 12)

/* Variables of the library services (strings, heaps, files, root counters),
 * zero at reset: the strtok position, the program heap set by InitHeap and
 * the kernel heap (start and end; start 0 means none), the last error, one
 * word per root counter 0-3 (3: VBlank) that is non-zero when the kernel's
 * handler must leave acknowledging that line to the program (C0 0x0A), a
 * PS-X EXE header read by Load, and the exec record LoadExec hands to Exec. */
#define BIOS_SVC_VARS 0x00008000
#define BIOS_SVC_STRTOK (BIOS_SVC_VARS + 0x00)
#define BIOS_SVC_HEAP (BIOS_SVC_VARS + 0x04)
#define BIOS_SVC_KHEAP (BIOS_SVC_VARS + 0x0C)
#define BIOS_SVC_LAST_ERROR (BIOS_SVC_VARS + 0x14)
#define BIOS_SVC_RCNT_KEEP (BIOS_SVC_VARS + 0x20)
#define BIOS_SVC_EXE_HEADER (BIOS_SVC_VARS + 0x40)
#define BIOS_SVC_EXEC_RECORD (BIOS_SVC_VARS + 0x90)
/* Open files: 16 records of 32 bytes (fd = index; 0 and 1 are the console's
 * and never handed out), and the sector buffer of the file functions. */
#define BIOS_FILE_TABLE 0x00008100
#define BIOS_FILE_COUNT 16
#define BIOS_FILE_BUF 0x00008800
/* The directory search of firstfile/nextfile: device (0 none, 1 disc, 2
 * card), card port, directory extent and size (disc), the next place to look
 * (a byte offset in the disc directory, a directory frame of the card), and
 * the name pattern (up to 20 characters). */
#define BIOS_FIND_STATE 0x00008300
/* The fifteen directory frames of the card the file calls read last. */
#define BIOS_CARD_DIR 0x00007880
/* Kernel memory handed out by B0 0x00 (KSEG1 addresses). */
#define BIOS_KHEAP_START 0xA0009000
#define BIOS_KHEAP_END 0xA000DF80

#define BIOS_IMAGE_ID "QRSTOCK"

#endif
