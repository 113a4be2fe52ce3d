/* The image's <stdlib.h>: only what libfdt's headers and the image use. */
#ifndef ZARVO_LIB_INCLUDE_STDLIB_H
#define ZARVO_LIB_INCLUDE_STDLIB_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

unsigned long strtoul(const char* s, char** end, int base);

#ifdef __cplusplus
}
#endif

#endif
