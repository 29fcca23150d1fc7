// Decoders of the zip compression methods that a system library implements: Deflate (zlib),
// bzip2 (libbz2), LZMA and XZ (liblzma), Zstandard (libzstd). Each reads one entry's
// compressed bytes from an Input up to the end of its stream and writes into an Output; the
// caller checks size and CRC afterwards. Safe from any thread (no shared state).
#pragma once

#include "zip_stream.h"

namespace platform::zip::detail {

Result<void, Error> decode_deflate(Input& input, Output& output);
Result<void, Error> decode_bzip2(Input& input, Output& output);
// The zip LZMA header (version, properties size, properties) followed by raw LZMA data, with
// or without an end marker. The dictionary never exceeds the declared size or kMaxDecoderMemory.
Result<void, Error> decode_lzma(Input& input, Output& output);
Result<void, Error> decode_xz(Input& input, Output& output);
Result<void, Error> decode_zstd(Input& input, Output& output);

}  // namespace platform::zip::detail
