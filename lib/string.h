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
#endif

#endif
