/* Checks the BIOS's file calls on "cdrom:" and Load, on the disc the test
 * builds: SYSTEM.CNF and this very program in the root, and a copy of it as
 * EXE\MAIN.EXE. */
#include "bios_svc_check.h"
#include "bios_svc_files.h"

int bios_ioctl(int fd, uint32_t request, uint32_t arg);
int bios_load(const char* name, uint32_t* exec);
int bios_load_exec(const char* name, uint32_t stack, uint32_t stack_size);
int bios_isatty(int fd);
int bios_getc(int fd);
int bios_undeliver_event(uint32_t cls, uint32_t spec);

#define TEXT_ADDR 0x80010000u

static const char cnf[] = "BOOT = cdrom:\\SLES_099.17;1\r\nTCB = 4\r\nEVENT = 10\r\nSTACK = 801FFFF0\r\n";

static uint8_t buf[0x900];

static void files(void) {
  const int n = (int)sizeof cnf - 1;
  int fd = bios_open("cdrom:\\SYSTEM.CNF;1", 1);
  CHECK(fd >= 2, 1);
  memset(buf, 0xCC, sizeof buf);
  CHECK(bios_read(fd, buf + 1, 4), 4); /* any alignment */
  CHECK(memcmp(buf + 1, "BOOT", 4), 0);
  CHECK(buf[5], 0xCC);
  CHECK(bios_read(fd, buf + 5, 1000), n - 4); /* up to the end of the file */
  CHECK(memcmp(buf + 1, cnf, n), 0);
  CHECK(buf[1 + n], 0xCC);
  CHECK(bios_read(fd, buf, 10), 0);
  CHECK(bios_lseek(fd, 0, 2), n);
  CHECK(bios_lseek(fd, -5, 1), n - 5);
  CHECK(bios_read(fd, buf, 10), 5);
  CHECK(memcmp(buf, "FF0\r\n", 5), 0);
  CHECK(bios_lseek(fd, 7, 0), 7);
  CHECK(bios_read(fd, buf, 5), 5);
  CHECK(memcmp(buf, "cdrom", 5), 0);
  CHECK(bios_lseek(fd, -100, 1), -1);
  CHECK(bios_get_last_file_error(fd), 22);
  CHECK(bios_lseek(fd, 0, 7), -1);
  CHECK(bios_write(fd, "x", 1), -1);
  CHECK(bios_get_last_error(), 9);
  CHECK(bios_ioctl(fd, 1, 0), -1);
  CHECK(bios_get_last_file_error(fd), 22);
  CHECK(bios_close(fd), fd);
  CHECK(bios_close(fd), -1);
  CHECK(bios_get_last_error(), 9);
  CHECK(bios_read(fd, buf, 1), -1);

  /* The copy in a directory, named every way a program may name it; a read
     from the middle of one sector into the next gives the program's own
     text. */
  static const char* const names[] = {"cdrom:\\EXE\\MAIN.EXE;1", "cdrom:/exe/main.exe", "CDROM0:\\\\EXE\\MAIN.EXE"};
  for (unsigned i = 0; i < 3; ++i) {
    fd = bios_open(names[i], 1);
    CHECK(fd + 100 * (int)i, 2 + 100 * (int)i);
    CHECK(bios_read(fd, buf, 8) + 100 * (int)i, 8 + 100 * (int)i);
    CHECK(memcmp(buf, "PS-X EXE", 8) + 100 * (int)i, 100 * (int)i);
    bios_close(fd);
  }
  fd = bios_open(names[0], 1);
  CHECK(bios_lseek(fd, 0x18, 0), 0x18);
  uint32_t t[2];
  CHECK(bios_read(fd, t, 8), 8);
  CHECK(t[0], TEXT_ADDR);
  CHECK(t[1] > 0x1000, 1);
  CHECK(bios_lseek(fd, 0x800 + 0x7F3, 0), 0xFF3);
  CHECK(bios_read(fd, buf + 3, 0x80D), 0x80D);
  CHECK(memcmp(buf + 3, (const void*)(TEXT_ADDR + 0x7F3), 0x80D), 0);
  CHECK(bios_lseek(fd, 0x800, 0), 0x800);
  CHECK(bios_read(fd, buf, 0x800), 0x800); /* one whole sector */
  CHECK(memcmp(buf, (const void*)TEXT_ADDR, 0x800), 0);
  CHECK(bios_close(fd), fd);

  /* What cannot be opened. */
  static const struct {
    const char* name;
    uint32_t flags;
    int error;
  } bad[] = {
      {"cdrom:\\NOPE.EXE;1", 1, 2},
      {"cdrom:\\EXE", 1, 2},
      {"cdrom:\\SYSTEM.CNF\\X", 1, 2},
      {"cdrom:\\", 1, 2},
      {"bu00:SAVE", 1, 5},
      {"SYSTEM.CNF", 1, 19},
      {"bu20:SAVE", 1, 19},
      {"cdrom:\\SYSTEM.CNF;1", 2, 13},
      {"cdrom:\\SYSTEM.CNF;1", 0x201, 13},
  };
  for (unsigned i = 0; i < sizeof bad / sizeof bad[0]; ++i) {
    CHECK(bios_open(bad[i].name, bad[i].flags) + 100 * (int)i, -1 + 100 * (int)i);
    CHECK(bios_get_last_error() + 100 * (int)i, bad[i].error + 100 * (int)i);
  }

  /* Fourteen files at once, then no more. */
  int fds[14];
  for (int i = 0; i < 14; ++i) fds[i] = bios_open("cdrom:\\SYSTEM.CNF;1", 1);
  CHECK(fds[13], 15);
  CHECK(bios_open("cdrom:\\SYSTEM.CNF;1", 1), -1);
  CHECK(bios_get_last_error(), 24);
  for (int i = 0; i < 14; ++i) bios_close(fds[i]);
  CHECK(bios_get_last_file_error(99), -1);
}

/* isatty and getc on the console and on a file. */
static void console_and_getc(void) {
  CHECK(bios_isatty(0), 1);
  CHECK(bios_isatty(1), 1);
  CHECK(bios_isatty(7), -1);
  CHECK(bios_get_last_error(), 9);
  CHECK(bios_getc(0), -1);
  const int fd = bios_open("cdrom:\\SYSTEM.CNF;1", 1);
  CHECK(bios_isatty(fd), 0);
  CHECK(bios_getc(fd), 'B');
  CHECK(bios_getc(fd), 'O');
  CHECK(bios_lseek(fd, -1, 2), (int)sizeof cnf - 2);
  CHECK(bios_getc(fd), '\n');
  CHECK(bios_getc(fd), -1);
  bios_close(fd);
  CHECK(bios_getc(fd), -1);
}

/* firstfile and nextfile on the disc: the root holds the directory EXE,
 * the program and SYSTEM.CNF. */
static void directory_search(void) {
  struct dirent de;
  memset(&de, 0xEE, sizeof de);
  CHECK(bios_firstfile("cdrom:\\*", &de) == &de, 1);
  CHECK(strcmp(de.name, "EXE"), 0);
  CHECK(de.attr & 2, 2);
  CHECK(bios_nextfile(&de) == &de, 1);
  CHECK(strcmp(de.name, "SLES_099.17;1"), 0);
  const uint32_t exe_size = de.size;
  CHECK(exe_size > 0x1000, 1);
  CHECK(bios_nextfile(&de) == &de, 1);
  CHECK(strcmp(de.name, "SYSTEM.CNF;1"), 0);
  CHECK(de.size, sizeof cnf - 1);
  CHECK(de.head > 16, 1);
  CHECK(bios_nextfile(&de) == 0, 1);
  CHECK(bios_nextfile(&de) == 0, 1);
  /* Patterns: '?' one character, '*' the rest, case folded; a directory
   * in the path. */
  static const struct {
    const char* pattern;
    const char* first;
  } cases[] = {
      {"cdrom:\\sys*", "SYSTEM.CNF;1"}, {"cdrom:SLES_0??.17", "SLES_099.17;1"},
      {"cdrom:\\EXE\\*", "MAIN.EXE;1"}, {"cdrom:/exe/main.exe", "MAIN.EXE;1"},
      {"cdrom:\\S?STEM.CN", 0},         {"cdrom:\\NOPE\\*", 0},
      {"cdrom:\\SYSTEM.CNF\\*", 0},     {"tape:\\*", 0},
  };
  for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    struct dirent* got = bios_firstfile(cases[i].pattern, &de);
    CHECK((got != 0) + 10 * (int)i, (cases[i].first != 0) + 10 * (int)i);
    if (got && cases[i].first) CHECK(strcmp(de.name, cases[i].first) + 10 * (int)i, 10 * (int)i);
  }
  CHECK(bios_firstfile("cdrom:\\EXE\\*", &de) == &de, 1);
  CHECK(de.size, exe_size);
  CHECK(bios_nextfile(&de) == 0, 1);
  CHECK(bios_erase("cdrom:\\SYSTEM.CNF;1"), 0);
}

/* UnDeliverEvent takes back an arrival that was not yet taken. */
static void undeliver(void) {
  const uint32_t h = bios_open_event(0xF0001234u, 0x20, 0x2000, 0);
  bios_enable_event(h);
  bios_deliver_event(0xF0001234u, 0x20);
  bios_undeliver_event(0xF0001234u, 0x21);
  bios_undeliver_event(0xF0001234u, 0x20);
  CHECK(bios_test_event(h), 0);
  bios_deliver_event(0xF0001234u, 0x20);
  CHECK(bios_test_event(h), 1);
  bios_close_event(h);
}

static void load(void) {
  uint32_t exec[15];
  memset(exec, 0, sizeof exec);
  /* Loading this program again writes the same text over itself. */
  CHECK(bios_load("cdrom:\\EXE\\MAIN.EXE;1", exec), 1);
  extern char _start[];
  CHECK(exec[0], (uint32_t)_start);
  CHECK(exec[2], TEXT_ADDR);
  CHECK(exec[3] > 0x1000, 1);
  CHECK(exec[10], 0x801FFFF0); /* the header word at 0x38 */
  CHECK(bios_load("cdrom:\\SYSTEM.CNF;1", exec), 0);
  CHECK(bios_get_last_error(), 8);
  CHECK(bios_load("cdrom:\\NONE.EXE;1", exec), 0);
  CHECK(bios_get_last_error(), 2);
  CHECK(bios_load("cdrom:\\EXE\\MAIN.EXE;1", (uint32_t*)((uint8_t*)exec + 2)), 0);
  CHECK(bios_get_last_error(), 22);
}

int main(void) {
  if (SVC(SVC_STAGE) == 1) {
    /* Started again by LoadExec. */
    SVC(SVC_STAGE) = 2;
    svc_finish();
  }
  files();
  console_and_getc();
  directory_search();
  undeliver();
  load();
  CHECK(bios_load_exec("cdrom:\\NONE.EXE;1", 0, 0), 0);
  SVC(SVC_STAGE) = 1;
  bios_load_exec("cdrom:\\EXE\\MAIN.EXE;1", 0x801FE000, 0x1000);
  CHECK(SVC(SVC_STAGE), 2); /* LoadExec came back */
  svc_finish();
}
