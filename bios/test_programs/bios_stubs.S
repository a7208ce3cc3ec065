# Calls through the BIOS vectors: t1 = function number, jump to the vector;
# the BIOS returns to ra.
        .set    noreorder
        .text
#define FN(name, vec, fn) \
        .globl name; name: li $t2, vec; jr $t2; li $t1, fn

FN(bios_exit, 0xa0, 0x06)
FN(bios_setjmp, 0xa0, 0x13)
FN(bios_longjmp, 0xa0, 0x14)
FN(bios_flush_cache, 0xa0, 0x44)
FN(bios_open_thread, 0xb0, 0x0e)
FN(bios_close_thread, 0xb0, 0x0f)
FN(bios_b0_putchar, 0xb0, 0x3d)
FN(bios_b0_puts, 0xb0, 0x3f)
FN(bios_enq_int_rp, 0xc0, 0x02)
FN(kern_change_clear_rcnt, 0xc0, 0x0a)
FN(bios_deq_int_rp, 0xc0, 0x03)
FN(bios_putchar, 0xa0, 0x3c)
FN(bios_puts, 0xa0, 0x3e)
FN(bios_printf, 0xa0, 0x3f)
FN(bios_deliver_event, 0xb0, 0x07)
FN(bios_open_event, 0xb0, 0x08)
FN(bios_close_event, 0xb0, 0x09)
FN(bios_test_event, 0xb0, 0x0b)
FN(bios_enable_event, 0xb0, 0x0c)
FN(bios_disable_event, 0xb0, 0x0d)
FN(bios_get_c0_table, 0xb0, 0x56)
FN(bios_get_b0_table, 0xb0, 0x57)
FN(bios_exec, 0xa0, 0x43)
FN(bios_wait_event, 0xb0, 0x0a)
FN(bios_change_thread, 0xb0, 0x10)
FN(bios_return_from_exception, 0xb0, 0x17)
FN(bios_set_default_exit, 0xb0, 0x18)
FN(bios_set_custom_exit, 0xb0, 0x19)

# Critical sections through the runtime's SYSCALL service.
        .globl bios_enter_critical
bios_enter_critical:
        li $a0, 1
        syscall
        jr $ra
        nop
        .globl bios_exit_critical
bios_exit_critical:
        li $a0, 2
        syscall
        jr $ra
        nop

# call_c0(fn): a C0 call of function fn.
        .globl call_c0
call_c0:
        li $t2, 0xc0
        jr $t2
        move $t1, $a0
