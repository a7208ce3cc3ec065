/* The string functions of the guest kit (qrlib.c), under the C library's
 * header name the libraries include. */
#ifndef GUEST_TP_STRING_H
#define GUEST_TP_STRING_H
#include <qrlib.h>
#endif
