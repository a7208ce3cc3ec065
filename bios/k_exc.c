/* The exception handler body: runs on the kernel's exception stack with the
 * interrupted thread's registers saved in its TCB (the entry in k_entry.S). */
#include "bios.h"
#include "bios_layout.h"

#define I_STAT W32(0xBF801070)
#define I_MASK W32(0xBF801074)
#define DICR W32(0xBF8010F4)
#define CD_INDEX W8(0xBF801800)
#define CD_REG3 W8(0xBF801803)
#define TCB_R(t, n) W32((t) + 12 + 4 * ((n)-1))

int k_deliver_event(unsigned int cls, unsigned int spec);
void k_sio_vblank(void);

static unsigned int current_tcb(void) {
  return W32(W32(0x108));
}

static int tcb_valid(unsigned int t) {
  const unsigned int base = W32(0x110), size = W32(0x114);
  return base != 0 && size != 0 && t - base < size && (t - base) % 192u == 0;
}

/* The kernel's own service of SYSCALL 1, 2 and 3 (the runtime serves these
 * itself and normally never delivers them here). Every SYSCALL resumes after
 * its instruction: the branch-delay bit of CAUSE may be stale, so it is not
 * looked at. The saved SR is the pushed form: IEp (bit 2) is the program's
 * interrupt enable. */
static void serve_syscall(unsigned int tcb) {
  W32(tcb + 136) += 4;
  const unsigned int sr = W32(tcb + 148);
  switch (TCB_R(tcb, 4)) {
    case 1:
      TCB_R(tcb, 2) = (sr >> 2) & 1;
      W32(tcb + 148) = sr & ~4u;
      break;
    case 2:
      W32(tcb + 148) = sr | 0x404u;
      break;
    case 3: {
      const unsigned int next = TCB_R(tcb, 5);
      if (next != tcb && tcb_valid(next) && W32(next) == 0x4000) {
        TCB_R(tcb, 2) = 1;
        W32(W32(0x108)) = next;
      }
      break;
    }
    default:
      break;
  }
}

/* SystemErrorUnresolvedException (A0 0x40) as the kernel installs it: an
 * exception nothing took (address error, bus error, reserved instruction...)
 * stops the run with a break whose code names the cause (1-31; 0 and 8 never
 * come here). */
#define STOP(n) \
  if (code == n) __asm__ volatile(".word %0" : : "i"((BIOS_EXC_BREAK_CODE(n) << 6) | 0x0d))
#define STOP4(n) \
  STOP(n);       \
  STOP(n + 1);   \
  STOP(n + 2);   \
  STOP(n + 3)
static void stop(unsigned int code) {
  STOP(1);
  STOP(2);
  STOP(3);
  STOP4(4);
  STOP4(9);
  STOP(13);
  STOP(14);
  STOP(15);
  STOP4(16);
  STOP4(20);
  STOP4(24);
  STOP4(28);
  for (;;) __asm__ volatile(".word %0" : : "i"((BIOS_EXC_BREAK_CODE(0) << 6) | 0x0d));
}

void k_unresolved_exception(void) {
  stop((W32(current_tcb() + 152) >> 2) & 0x1f);
}

static void run_chains(void);

/* An exception other than an interrupt or a SYSCALL belongs to the program:
 * the handler chains see it first (a handler that takes it leaves through
 * ReturnFromException), then SystemErrorUnresolvedException through the A0
 * table, where a program may have put its own. When that returns, the thread
 * resumes at its saved PC, which the program's handler may have moved (past
 * the faulting instruction, for one). */
static unsigned int program_exception(void) {
  run_chains();
  ((void (*)(void))W32(BIOS_A0_TABLE + 4 * 0x40))();
  return current_tcb();
}

/* The priority chains (C0 0x02 and 0x03), highest priority (0) first. The
 * next link is read before the call: a handler may take itself out. */
static void run_chains(void) {
  for (unsigned int prio = 0; prio < 4; ++prio) {
    unsigned int entry = W32(BIOS_INT_CHAINS + 4 * prio);
    while (entry != 0) {
      const unsigned int next = W32(entry);
      unsigned int (*first)(void) = (unsigned int (*)(void))W32(entry + 8);
      void (*second)(unsigned int) = (void (*)(unsigned int))W32(entry + 4);
      if (first) {
        const unsigned int r = first();
        if (r != 0 && second) second(r);
      }
      entry = next;
    }
  }
}

static unsigned int cdrom_spec(void) {
  const unsigned int index = CD_INDEX & 3;
  CD_INDEX = 1;
  const unsigned int type = CD_REG3 & 7;
  CD_INDEX = (unsigned char)index;
  switch (type) {
    case 1:
      return BIOS_EVSP_DR;
    case 2:
      return BIOS_EVSP_COMP;
    case 3:
      return BIOS_EVSP_ACK;
    case 4:
      return BIOS_EVSP_DE;
    case 5:
      return BIOS_EVSP_ERROR;
    default:
      return BIOS_EVSP_UNKNOWN;
  }
}

/* A root counter's line (3 is VBlank): its event, and the acknowledgement
 * unless ChangeClearRCnt left that to the program. Returns the line's bit
 * when it was handled. */
static unsigned int root_counter(unsigned int pending, unsigned int n, unsigned int* ack) {
  const unsigned int bit = n == 3 ? 1u : 0x10u << n;
  if (!(pending & bit)) return 0;
  k_deliver_event(BIOS_EV_RCNT(n), BIOS_EVSP_INT);
  if (!W32(BIOS_SVC_RCNT_KEEP + 4 * n)) *ack |= bit;
  return bit;
}

/* The lines the chains left pending. The kernel's own: VBlank and the root
 * counters deliver their events and are acknowledged (unless the program
 * keeps that), and the CD-ROM line, until CdRemove takes it out. DMA
 * completion delivers its event and has its flags written back only while no
 * program handler is installed through the custom exit: with one, DMA and
 * every other line the kernel does not own stay pending and unmasked for that
 * handler, which acknowledges them itself. Without one, nothing would ever
 * acknowledge such a line, so it is masked. */
static void default_handlers(int program_handler) {
  const unsigned int pending = I_STAT & I_MASK & 0x7ff;
  unsigned int served = 0, ack = 0;
  for (unsigned int n = 0; n < 4; ++n) served |= root_counter(pending, n, &ack);
  if ((pending & 4) && !W32(BIOS_CD_REMOVED)) {
    k_deliver_event(BIOS_EV_CDROM, cdrom_spec());
    served |= 4;
    ack |= 4;
  }
  if ((pending & 8) && !program_handler) {
    const unsigned int dicr = DICR;
    DICR = (dicr & 0x00ff807fu) | (dicr & 0x7f000000u);
    k_deliver_event(BIOS_EV_DMA, BIOS_EVSP_COMP);
    served |= 8;
    ack |= 8;
  }
  if (ack) I_STAT = ~ack;
  const unsigned int unserved = pending & ~served;
  if (unserved && !program_handler) I_MASK &= ~unserved;
}

/* Returns the TCB to resume (the current one after the handlers, which may
 * have changed it), or 0 to leave an interrupt through the custom exit. */
unsigned int exc_main(unsigned int tcb) {
  const unsigned int code = (W32(tcb + 152) >> 2) & 0x1f;
  if (code == 8) {
    serve_syscall(tcb);
    return current_tcb();
  }
  if (code != 0) return program_exception();
  if (I_STAT & I_MASK & 1) k_sio_vblank();
  run_chains();
  const int program_handler = W32(BIOS_CUSTOM_EXIT) != 0;
  default_handlers(program_handler);
  if (program_handler) return 0;
  return current_tcb();
}
