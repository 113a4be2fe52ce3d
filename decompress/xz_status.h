// Outcomes shared by the layers of the .xz decoder.
#ifndef ZARVO_DECOMPRESS_XZ_STATUS_H
#define ZARVO_DECOMPRESS_XZ_STATUS_H

namespace xz {

enum class status {
  ok,             // this layer finished its part; the next one goes on
  format_error,   // not an .xz stream at all
  options_error,  // a setting this decoder does not support
  data_error,     // damaged, truncated or inconsistent data
  memory_error,   // the heap could not hold the decoder
};

}  // namespace xz

#endif
