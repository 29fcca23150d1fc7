// Inflater for Deflate64 ("enhanced deflate", zip method 9), which no system library decodes:
// the Deflate format with a 64 KiB window, length code 285 carrying 16 extra bits (lengths up
// to 65538) and distance codes 30 and 31. Safe from any thread (no shared state).
#pragma once

#include "zip_stream.h"

namespace platform::zip::detail {

// Decodes one Deflate64 stream from `input` up to the end of its final block into `output`.
// Damaged data fails with Corrupt; the caller checks size and CRC afterwards.
Result<void, Error> decode_deflate64(Input& input, Output& output);

}  // namespace platform::zip::detail
