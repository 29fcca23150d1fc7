// Test support: a small zip writer over the real compressors (zlib, libbz2, liblzma, libzstd)
// that builds archives in memory for the reader's, the installer's and the benchmarks' tests.
// It can write ZIP64 records, data descriptors, Unix modes and symbolic links, and damage
// headers on request (CRC, sizes, encryption flag). Header-only; one writer per thread.
#pragma once

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/zip_reader.h"

namespace platform::zip::test_support {

struct EntryOptions {
  std::uint16_t method = kMethodDeflate;
  int level = -1;  // compressor level; -1: the library's default
  // st_mode with type and permission bits; when set the entry is "made by" Unix.
  std::optional<std::uint32_t> unix_mode;
  bool data_descriptor = false;  // CRC and sizes after the data (flag bit 3)
  bool lzma_end_marker = true;   // method 14: end the stream with a marker (flag bit 1)
  // Damage written into both headers, for tests of the reader's checks.
  std::optional<std::uint32_t> crc;
  std::optional<std::uint64_t> size;
  std::optional<std::uint64_t> compressed_size;
  bool encrypted_flag = false;  // sets flag bit 0 without encrypting anything
  // Sets the MS-DOS folder attribute (0x10) whatever the name (names ending in '/' always get it).
  bool folder_attribute = false;
};

// The compressed form of `data` for a zip entry of `options.method` (the zip LZMA header
// included for method 14). Throws std::runtime_error on a compressor failure or unknown method.
inline std::string compress(std::string_view data, const EntryOptions& options) {
  std::string out;
  switch (options.method) {
    case kMethodStored:
      return std::string(data);
    case kMethodDeflate: {
      z_stream zs{};
      int level = options.level < 0 ? Z_DEFAULT_COMPRESSION : options.level;
      if (deflateInit2(&zs, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2");
      }
      out.resize(deflateBound(&zs, data.size()));
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
      zs.avail_in = static_cast<uInt>(data.size());
      zs.next_out = reinterpret_cast<Bytef*>(out.data());
      zs.avail_out = static_cast<uInt>(out.size());
      int rc = deflate(&zs, Z_FINISH);
      out.resize(zs.total_out);
      deflateEnd(&zs);
      if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
      return out;
    }
    case kMethodBzip2: {
      out.resize(data.size() + data.size() / 100 + 600);
      auto size = static_cast<unsigned int>(out.size());
      int level = options.level < 0 ? 9 : options.level;
      if (BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()),
                                   static_cast<unsigned int>(data.size()), level, 0, 0) != BZ_OK) {
        throw std::runtime_error("BZ2_bzBuffToBuffCompress");
      }
      out.resize(size);
      return out;
    }
    case kMethodLzma: {
      lzma_options_lzma lzma{};
      if (lzma_lzma_preset(&lzma,
                           options.level < 0 ? 6u : static_cast<std::uint32_t>(options.level))) {
        throw std::runtime_error("lzma_lzma_preset");
      }
      // LZMA1 always ends with the marker; LZMA1EXT without the flag never writes it.
      lzma.ext_flags = 0;
      lzma_filter filters[] = {
          {options.lzma_end_marker ? LZMA_FILTER_LZMA1 : LZMA_FILTER_LZMA1EXT, &lzma},
          {LZMA_VLI_UNKNOWN, nullptr}};
      std::uint8_t props[5];
      if (lzma_properties_encode(&filters[0], props) != LZMA_OK) {
        throw std::runtime_error("lzma_properties_encode");
      }
      // Zip's LZMA header: the encoder's version (here 9.20), the properties' size, the
      // properties.
      out = std::string("\x09\x14\x05\x00", 4);
      out.append(reinterpret_cast<const char*>(props), sizeof props);
      std::size_t header = out.size();
      out.resize(header + lzma_stream_buffer_bound(data.size()));
      std::size_t pos = header;
      if (lzma_raw_buffer_encode(
              filters, nullptr, reinterpret_cast<const std::uint8_t*>(data.data()), data.size(),
              reinterpret_cast<std::uint8_t*>(out.data()), &pos, out.size()) != LZMA_OK) {
        throw std::runtime_error("lzma_raw_buffer_encode");
      }
      out.resize(pos);
      return out;
    }
    case kMethodZstd: {
      out.resize(ZSTD_compressBound(data.size()));
      int level = options.level < 0 ? ZSTD_CLEVEL_DEFAULT : options.level;
      std::size_t size = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), level);
      if (ZSTD_isError(size)) throw std::runtime_error("ZSTD_compress");
      out.resize(size);
      return out;
    }
    case kMethodXz: {
      out.resize(lzma_stream_buffer_bound(data.size()));
      std::size_t pos = 0;
      std::uint32_t preset = options.level < 0 ? 6u : static_cast<std::uint32_t>(options.level);
      if (lzma_easy_buffer_encode(preset, LZMA_CHECK_CRC64, nullptr,
                                  reinterpret_cast<const std::uint8_t*>(data.data()), data.size(),
                                  reinterpret_cast<std::uint8_t*>(out.data()), &pos,
                                  out.size()) != LZMA_OK) {
        throw std::runtime_error("lzma_easy_buffer_encode");
      }
      out.resize(pos);
      return out;
    }
    default:
      throw std::runtime_error("no compressor for method " + std::to_string(options.method));
  }
}

class ZipWriter {
 public:
  // zip64: every entry and the end of the archive use the ZIP64 records, whatever their size
  // (they are used anyway where a size, offset or count does not fit in the classic fields).
  explicit ZipWriter(bool zip64 = false) : zip64_(zip64) {}

  // A file entry compressed with options.method.
  void add(std::string name, std::string_view data, const EntryOptions& options = {}) {
    add_raw(std::move(name), compress(data, options), data, options);
  }
  void add_directory(std::string name, std::uint32_t mode = 040755) {
    EntryOptions options;
    options.method = kMethodStored;
    options.unix_mode = mode;
    add_raw(std::move(name), {}, {}, options);
  }
  void add_symlink(std::string name, std::string_view target) {
    EntryOptions options;
    options.method = kMethodStored;
    options.unix_mode = 0120777;
    add_raw(std::move(name), std::string(target), target, options);
  }
  // An entry whose compressed bytes are given as they are (options.method names their method);
  // `original` gives the CRC and size written in the headers.
  void add_raw(std::string name, std::string compressed, std::string_view original,
               const EntryOptions& options) {
    Record r;
    r.name = std::move(name);
    r.method = options.method;
    r.flags = static_cast<std::uint16_t>(
        (options.data_descriptor ? 1u << 3 : 0u) | (options.encrypted_flag ? 1u : 0u) |
        (options.method == kMethodLzma && options.lzma_end_marker ? 1u << 1 : 0u));
    r.crc = options.crc.value_or(static_cast<std::uint32_t>(
        crc32_z(0, reinterpret_cast<const Bytef*>(original.data()), original.size())));
    r.size = options.size.value_or(original.size());
    r.compressed_size = options.compressed_size.value_or(compressed.size());
    r.offset = out_.size();
    bool directory = !r.name.empty() && r.name.back() == '/';
    if (options.unix_mode) {
      r.made_by = 3 << 8 | 63;
      r.external = *options.unix_mode << 16;
    } else {
      r.made_by = 20;
    }
    if (directory || options.folder_attribute) r.external |= 0x10;
    r.zip64 = zip64_ || r.size >= 0xffffffffu || r.compressed_size >= 0xffffffffu ||
              r.offset >= 0xffffffffu;

    // Local header.
    bool descriptor = options.data_descriptor;
    put32(0x04034b50);
    put16(version_needed(r));
    put16(r.flags);
    put16(r.method);
    put32(kDosTime);
    put32(descriptor ? 0 : r.crc);
    std::string extra;
    if (r.zip64) {
      extra =
          zip64_extra(descriptor ? 0 : r.size, descriptor ? 0 : r.compressed_size, std::nullopt);
      put32(0xffffffffu);
      put32(0xffffffffu);
    } else {
      put32(descriptor ? 0 : static_cast<std::uint32_t>(r.compressed_size));
      put32(descriptor ? 0 : static_cast<std::uint32_t>(r.size));
    }
    put16(static_cast<std::uint16_t>(r.name.size()));
    put16(static_cast<std::uint16_t>(extra.size()));
    out_ += r.name;
    out_ += extra;
    out_ += compressed;
    if (descriptor) {
      put32(0x08074b50);
      put32(r.crc);
      if (r.zip64) {
        put64(r.compressed_size);
        put64(r.size);
      } else {
        put32(static_cast<std::uint32_t>(r.compressed_size));
        put32(static_cast<std::uint32_t>(r.size));
      }
    }
    records_.push_back(std::move(r));
  }

  // The central directory and end records; `comment` is the archive comment.
  std::string finish(std::string_view comment = {}) {
    std::uint64_t directory_offset = out_.size();
    for (const Record& r : records_) {
      std::string extra;
      put32(0x02014b50);
      put16(r.made_by);
      put16(version_needed(r));
      put16(r.flags);
      put16(r.method);
      put32(kDosTime);
      put32(r.crc);
      if (r.zip64) {
        extra = zip64_extra(r.size, r.compressed_size, r.offset);
        put32(0xffffffffu);
        put32(0xffffffffu);
      } else {
        put32(static_cast<std::uint32_t>(r.compressed_size));
        put32(static_cast<std::uint32_t>(r.size));
      }
      put16(static_cast<std::uint16_t>(r.name.size()));
      put16(static_cast<std::uint16_t>(extra.size()));
      put16(0);  // comment
      put16(0);  // disk
      put16(0);  // internal attributes
      put32(r.external);
      put32(r.zip64 ? 0xffffffffu : static_cast<std::uint32_t>(r.offset));
      out_ += r.name;
      out_ += extra;
    }
    std::uint64_t directory_size = out_.size() - directory_offset;
    bool zip64 = zip64_ || records_.size() >= 0xffff || directory_offset >= 0xffffffffu;
    if (zip64) {
      std::uint64_t record_offset = out_.size();
      put32(0x06064b50);
      put64(44);  // size of the rest of this record
      put16(3 << 8 | 63);
      put16(45);
      put32(0);
      put32(0);
      put64(records_.size());
      put64(records_.size());
      put64(directory_size);
      put64(directory_offset);
      put32(0x07064b50);
      put32(0);
      put64(record_offset);
      put32(1);
    }
    put32(0x06054b50);
    put16(0);
    put16(0);
    std::uint16_t count = zip64 ? 0xffff : static_cast<std::uint16_t>(records_.size());
    put16(count);
    put16(count);
    put32(zip64 ? 0xffffffffu : static_cast<std::uint32_t>(directory_size));
    put32(zip64 ? 0xffffffffu : static_cast<std::uint32_t>(directory_offset));
    put16(static_cast<std::uint16_t>(comment.size()));
    out_ += comment;
    return std::move(out_);
  }

 private:
  static constexpr std::uint32_t kDosTime = 0x5a210000;  // 2025-01-01 00:00

  struct Record {
    std::string name;
    std::uint16_t method = 0, flags = 0, made_by = 0;
    std::uint32_t crc = 0, external = 0;
    std::uint64_t size = 0, compressed_size = 0, offset = 0;
    bool zip64 = false;
  };

  static std::uint16_t version_needed(const Record& r) {
    if (r.method == kMethodZstd || r.method == kMethodXz || r.method == kMethodLzma) return 63;
    if (r.zip64) return 45;
    return 20;
  }

  static std::string zip64_extra(std::uint64_t size, std::uint64_t compressed,
                                 std::optional<std::uint64_t> offset) {
    std::string e;
    auto put = [&](std::uint64_t v, int bytes) {
      for (int i = 0; i < bytes; ++i) e += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    put(0x0001, 2);
    put(offset ? 24 : 16, 2);
    put(size, 8);
    put(compressed, 8);
    if (offset) put(*offset, 8);
    return e;
  }

  void put16(std::uint32_t v) {
    out_ += static_cast<char>(v & 0xff);
    out_ += static_cast<char>((v >> 8) & 0xff);
  }
  void put32(std::uint32_t v) {
    put16(v & 0xffff);
    put16(v >> 16);
  }
  void put64(std::uint64_t v) {
    put32(static_cast<std::uint32_t>(v));
    put32(static_cast<std::uint32_t>(v >> 32));
  }

  bool zip64_;
  std::string out_;
  std::vector<Record> records_;
};

}  // namespace platform::zip::test_support
