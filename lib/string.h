// Byte-string routines shared by both subsystems and by libfdt. They work byte by byte and
// compare bytes as unsigned values.
#ifndef ZARVO_LIB_STRING_H
#define ZARVO_LIB_STRING_H

#include <cstddef>

#if ZARVO_IMAGE
#include <string.h>  // lib/include/string.h
#include <stdlib.h>  // lib/include/stdlib.h
#else
#include <cstdlib>
#include <cstring>

// The image's routines, built on the host for tests beside the C library.
namespace byte_routines {
void* memcpy(void* dst, const void* src, size_t n);
void* memmove(void* dst, const void* src, size_t n);
void* memset(void* dst, int c, size_t n);
int memcmp(const void* a, const void* b, size_t n);
void* memchr(const void* s, int c, size_t n);
size_t strlen(const char* s);
size_t strnlen(const char* s, size_t max);
int strcmp(const char* a, const char* b);
int strncmp(const char* a, const char* b, size_t n);
char* strchr(const char* s, int c);
char* strrchr(const char* s, int c);
char* strstr(const char* haystack, const char* needle);
unsigned long strtoul(const char* s, char** end, int base);
}  // namespace byte_routines
#endif

#endif
