/* The thirdparty program: code that other people wrote (the stb image
 * decoder and PNG writer, stb_sprintf and xxHash, from the build machine's
 * packages) run as a game, driven by a small main of ours. */
#ifndef GUEST_TESTS_THIRDPARTY_H
#define GUEST_TESTS_THIRDPARTY_H

#define TP_HEAP_BYTES (640u * 1024u)
/* The last line of the first round; the rounds after it repeat the work. */
#define TP_DONE_LINE "thirdparty: done"

void tp_heap_reset(void);

#endif
