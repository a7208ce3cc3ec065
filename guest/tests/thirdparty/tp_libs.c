/* The libraries' implementations, one file for all, as their documentation
 * asks. Their static functions stay functions: inlined into their one
 * caller, the image decoders would make one routine of thousands of
 * instructions, whose generated code takes gcc most of an hour to compile. */
#pragma GCC optimize("no-inline-functions-called-once")
#define STB_IMAGE_IMPLEMENTATION
#define STB_SPRINTF_IMPLEMENTATION
#include "guest/tests/thirdparty/thirdparty_libs.h"
