/* The file and event calls the service programs make through the vectors
 * (bios_svc_stubs.S, bios_stubs.S), and the directory entry that firstfile
 * and nextfile fill. */
#ifndef QR_BIOS_SVC_FILES_H
#define QR_BIOS_SVC_FILES_H

#include <qrlib.h>

int bios_open(const char* name, uint32_t flags);
int bios_lseek(int fd, int offset, int whence);
int bios_read(int fd, void* dst, int n);
int bios_write(int fd, const void* src, int n);
int bios_close(int fd);
int bios_get_last_error(void);
int bios_get_last_file_error(int fd);
struct dirent {
  char name[20];
  uint32_t attr, size, next, head;
  char system[4];
};
struct dirent* bios_firstfile(const char* pattern, struct dirent* de);
struct dirent* bios_nextfile(struct dirent* de);
int bios_erase(const char* name);
uint32_t bios_open_event(uint32_t cls, uint32_t spec, uint32_t mode, uint32_t handler);
int bios_enable_event(uint32_t h);
int bios_test_event(uint32_t h);
int bios_wait_event(uint32_t h);
int bios_deliver_event(uint32_t cls, uint32_t spec);
int bios_close_event(uint32_t h);

#endif
