/*
 * Decompresses one zip entry with the library its method calls for, in bounded steps. Each decoder
 * sets up the library's state, ties it to a unique_ptr that releases it on return, and hands pump
 * a lambda that performs one step. The lambda reports the bytes it consumed and produced and
 * whether the stream goes on, has ended or has failed. LZMA and XZ differ only in their setup and
 * share run_lzma. Running out of decoder memory, or asking for more than the cap, becomes TooLarge
 * rather than Corrupt.
 */
#include "zip_codecs.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace platform::zip::detail {
namespace {

// zlib and libbz2 count bytes in unsigned int: hand them at most this much at once.
constexpr std::size_t kMaxStep = 1u << 30;

// Cuts a larger size instead of refusing it: with 3 GiB on hand, one step is offered 1 GiB, and
// the consumed count shows how much of that was used.
unsigned int step_size(std::size_t size) {
  return static_cast<unsigned int>(std::min(size, kMaxStep));
}

Error too_much_memory(const Output& output) {
  return Error{ErrorKind::TooLarge, output.name() + " needs more than " +
                                        std::to_string(kMaxDecoderMemory >> 20) +
                                        " MiB of decoder memory"};
}

// The three stream deleters release only what the library allocated inside the stream. The struct
// itself is a local of the decoder and is declared before its guard, so it still exists when the
// guard runs.
struct InflateEnd {
  void operator()(z_stream* s) const { inflateEnd(s); }
};
struct BzEnd {
  void operator()(bz_stream* s) const { BZ2_bzDecompressEnd(s); }
};
struct LzmaEnd {
  void operator()(lzma_stream* s) const { lzma_end(s); }
};
// Here the context itself is on the heap, so the deleter frees the whole object.
struct ZstdFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// Runs an initialised liblzma decoder (raw LZMA1 or XZ stream) to its end.
Result<void, Error> run_lzma(lzma_stream& stream, Input& input, Output& output,
                             std::string_view pending) {
  // pending holds bytes already taken from input, such as those that arrived together with the
  // LZMA header. They can't be read from input again, so they have to be passed on here.
  return pump(input, output, pending,
              [&](std::string_view in, bool input_done, char* out, std::size_t capacity,
                  std::size_t& consumed, std::size_t& produced) -> Result<StepEnd, Error> {
                // The buffers are set anew at each step, since in and out may differ from call to
                // call; the decoding state lives inside stream.
                stream.next_in = reinterpret_cast<const std::uint8_t*>(in.data());
                stream.avail_in = in.size();
                stream.next_out = reinterpret_cast<std::uint8_t*>(out);
                stream.avail_out = capacity;
                // LZMA_FINISH tells liblzma that no input follows, so an unfinished stream ends in
                // an error instead of a wait for more.
                lzma_ret rc = lzma_code(&stream, input_done ? LZMA_FINISH : LZMA_RUN);
                consumed = in.size() - stream.avail_in;
                produced = capacity - stream.avail_out;
                switch (rc) {
                  case LZMA_OK:
                    return StepEnd::More;
                  case LZMA_STREAM_END:
                    return StepEnd::End;
                  // No progress is possible: the input is used up before the stream's end.
                  case LZMA_BUF_ERROR:
                    return err(output.truncated());
                  case LZMA_MEM_ERROR:
                  case LZMA_MEMLIMIT_ERROR:
                    return err(too_much_memory(output));
                  case LZMA_OPTIONS_ERROR:
                  case LZMA_FORMAT_ERROR:
                    return err(Error{ErrorKind::Unsupported,
                                     "unsupported LZMA/XZ options in " + output.name()});
                  default:
                    return err(output.corrupt("damaged LZMA/XZ data"));
                }
              });
}

}  // namespace

Result<void, Error> decode_deflate(Input& input, Output& output) {
  z_stream zs{};
  // Negative window bits select raw Deflate, without zlib's header and checksum, which is how zip
  // stores it. MAX_WBITS allows the format's full 32 KiB window.
  if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return err(too_much_memory(output));
  std::unique_ptr<z_stream, InflateEnd> guard(&zs);
  return pump(input, output, {},
              [&](std::string_view in, bool, char* out, std::size_t capacity, std::size_t& consumed,
                  std::size_t& produced) -> Result<StepEnd, Error> {
                zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
                zs.avail_in = step_size(in.size());
                zs.next_out = reinterpret_cast<Bytef*>(out);
                zs.avail_out = step_size(capacity);
                // inflate counts these fields down, so the starting values are needed to get the
                // amounts: 1000 bytes offered and 200 left means 800 consumed.
                unsigned int avail_in = zs.avail_in;
                unsigned int avail_out = zs.avail_out;
                int rc = inflate(&zs, Z_NO_FLUSH);
                consumed = avail_in - zs.avail_in;
                produced = avail_out - zs.avail_out;
                switch (rc) {
                  case Z_OK:
                  case Z_BUF_ERROR:  // no progress possible: pump sees it and reports truncation
                    return StepEnd::More;
                  case Z_STREAM_END:
                    return StepEnd::End;
                  case Z_MEM_ERROR:
                    return err(too_much_memory(output));
                  default:
                    return err(output.corrupt("damaged Deflate data"));
                }
              });
}

Result<void, Error> decode_bzip2(Input& input, Output& output) {
  bz_stream bz{};
  // small = 0: the fast decoder, at most about 3.7 MB for the largest block size.
  if (BZ2_bzDecompressInit(&bz, 0, 0) != BZ_OK) return err(too_much_memory(output));
  std::unique_ptr<bz_stream, BzEnd> guard(&bz);
  return pump(input, output, {},
              [&](std::string_view in, bool, char* out, std::size_t capacity, std::size_t& consumed,
                  std::size_t& produced) -> Result<StepEnd, Error> {
                bz.next_in = const_cast<char*>(in.data());
                bz.avail_in = step_size(in.size());
                bz.next_out = out;
                bz.avail_out = step_size(capacity);
                unsigned int avail_in = bz.avail_in;
                unsigned int avail_out = bz.avail_out;
                int rc = BZ2_bzDecompress(&bz);
                consumed = avail_in - bz.avail_in;
                produced = avail_out - bz.avail_out;
                switch (rc) {
                  // libbz2 returns BZ_OK even if it could do nothing for lack of input, so a
                  // truncated stream shows only as a step with both counts at 0.
                  case BZ_OK:
                    return StepEnd::More;
                  case BZ_STREAM_END:
                    return StepEnd::End;
                  case BZ_MEM_ERROR:
                    return err(too_much_memory(output));
                  default:
                    return err(output.corrupt("damaged bzip2 data"));
                }
              });
}

Result<void, Error> decode_lzma(Input& input, Output& output) {
  // Zip's LZMA header: version (2 bytes), size of the properties (2 bytes, little-endian),
  // then the properties: lc/lp/pb in one byte and the dictionary size (4 bytes).
  constexpr std::size_t kHeaderSize = 4;
  constexpr std::size_t kPropertiesSize = 5;
  std::string header;
  std::string_view rest;
  // rest receives the bytes that came after the nine header bytes; they are the start of the LZMA
  // data and go to run_lzma below.
  if (auto r = read_prefix(input, output, kHeaderSize + kPropertiesSize, header, rest); !r) {
    return r;
  }
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(header[i]); };
  if ((byte(2) | byte(3) << 8) != kPropertiesSize) {
    return err(output.corrupt("bad LZMA properties size"));
  }
  unsigned int d = byte(4);
  // The byte packs three numbers as (pb * 5 + lp) * 9 + lc, with lc below 9 and lp and pb below 5,
  // so 224 is the largest valid value. For 93, lc = 93 % 9 = 3, lp = 10 % 5 = 0 and pb = 93 / 45 =
  // 2.
  if (d >= 9 * 5 * 5) return err(output.corrupt("bad LZMA properties"));
  lzma_options_lzma options{};
  options.lc = d % 9;
  options.lp = (d / 9) % 5;
  options.pb = d / 45;
  std::uint64_t dictionary = static_cast<std::uint64_t>(byte(5)) | std::uint64_t{byte(6)} << 8 |
                             std::uint64_t{byte(7)} << 16 | std::uint64_t{byte(8)} << 24;
  // No match reaches further back than the entry's own size, and the decoder never produces
  // more than that: a larger dictionary is memory for nothing.
  dictionary =
      std::max<std::uint64_t>(std::min(dictionary, output.declared_size()), LZMA_DICT_SIZE_MIN);
  if (dictionary > kMaxDecoderMemory) return err(too_much_memory(output));
  options.dict_size = static_cast<std::uint32_t>(dictionary);
  // Each value may be in range while their sum is more than liblzma supports, as with lc = 8 and
  // lp = 4.
  if (options.lc + options.lp > LZMA_LCLP_MAX) {
    return err(Error{ErrorKind::Unsupported, "unsupported LZMA properties in " + output.name()});
  }
  // The size is known from the directory; an end marker right after it is accepted too.
  options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
  // Raw LZMA data doesn't state its own length. The decoder gets it here, split into two 32-bit
  // fields by the macro, and can stop without an end marker.
  lzma_set_ext_size(options, output.declared_size());
  // The LZMA_VLI_UNKNOWN entry ends the list. The filter points at options, which has to live
  // until the decoder is set up.
  lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};

  lzma_stream stream = LZMA_STREAM_INIT;
  lzma_ret rc = lzma_raw_decoder(&stream, filters);
  if (rc == LZMA_MEM_ERROR) return err(too_much_memory(output));
  if (rc != LZMA_OK) {
    return err(Error{ErrorKind::Unsupported, "unsupported LZMA options in " + output.name()});
  }
  std::unique_ptr<lzma_stream, LzmaEnd> guard(&stream);
  return run_lzma(stream, input, output, rest);
}

Result<void, Error> decode_xz(Input& input, Output& output) {
  lzma_stream stream = LZMA_STREAM_INIT;
  // The memory limit is not tested against the data yet: a stream that needs more fails later, in
  // lzma_code, with LZMA_MEMLIMIT_ERROR. With flags 0, decoding ends after the first XZ stream.
  lzma_ret rc = lzma_stream_decoder(&stream, kMaxDecoderMemory, 0);
  if (rc != LZMA_OK) return err(too_much_memory(output));
  std::unique_ptr<lzma_stream, LzmaEnd> guard(&stream);
  return run_lzma(stream, input, output, {});
}

Result<void, Error> decode_zstd(Input& input, Output& output) {
  std::unique_ptr<ZSTD_DCtx, ZstdFree> dctx(ZSTD_createDCtx());
  if (!dctx) return err(too_much_memory(output));
  // The window is the decoder's memory: 2^27 bytes = kMaxDecoderMemory.
  static_assert(kMaxDecoderMemory == (1ull << 27));
  // A frame with a larger window is then refused with windowTooLarge, which the step below reports
  // as TooLarge instead of damage.
  ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, 27);
  return pump(input, output, {},
              [&](std::string_view in, bool, char* out, std::size_t capacity, std::size_t& consumed,
                  std::size_t& produced) -> Result<StepEnd, Error> {
                ZSTD_inBuffer ib{in.data(), in.size(), 0};
                ZSTD_outBuffer ob{out, capacity, 0};
                std::size_t rc = ZSTD_decompressStream(dctx.get(), &ob, &ib);
                // libzstd advances pos from 0 in both buffers, so the positions are the counts.
                // They are set before the error test, as in the other decoders.
                consumed = ib.pos;
                produced = ob.pos;
                if (ZSTD_isError(rc)) {
                  if (ZSTD_getErrorCode(rc) == ZSTD_error_frameParameter_windowTooLarge) {
                    return err(too_much_memory(output));
                  }
                  return err(output.corrupt("damaged Zstandard data"));
                }
                // 0: a frame is complete and flushed. Another frame may follow.
                return rc == 0 ? StepEnd::Boundary : StepEnd::More;
              });
}

}  // namespace platform::zip::detail
