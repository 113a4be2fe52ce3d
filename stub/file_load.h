// Files named on the command line ("dtb=", "initrd="), loaded back to back into one page
// allocation.
#ifndef ZARVO_STUB_FILE_LOAD_H
#define ZARVO_STUB_FILE_LOAD_H

#include <cstdint>

#include "stub/efi.h"

#if ZARVO_IMAGE
#pragma GCC visibility push(hidden)
#endif

// The firmware's text-to-device-path converter, found once and kept for the boot.
extern EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL* device_path_from_text_cache;

// Loads every file named after `word` (UTF-16, `word_bytes` long, not terminated) in the
// image's raw load options, in order, into one EfiLoaderData allocation below `soft_limit`
// when it can, else below `hard_limit`. EFI_SUCCESS: at least one byte, *address and *size
// set. EFI_NOT_READY: nothing named, or only empty files; both outputs 0. Any other status:
// the outputs are untouched and nothing stays allocated.
EFI_STATUS load_files_named_by_option(EFI_LOADED_IMAGE_PROTOCOL* image, const CHAR16* word,
                                      uint32_t word_bytes, uint32_t soft_limit,
                                      uint32_t hard_limit, uint32_t* address, uint32_t* size);

#if ZARVO_IMAGE
#pragma GCC visibility pop
#endif

#endif
