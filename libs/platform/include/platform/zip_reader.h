// Zip archive reader: the central directory (ZIP64 included) and streamed, checked extraction
// of entries stored, Deflate, Deflate64, bzip2, LZMA, Zstandard or XZ compressed.
// Archives are untrusted: every offset and length is checked against the archive's real size,
// decoder memory is capped and extraction stops at the caller's size limit.
// A Reader is immutable once open: its const methods are safe from any thread at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace platform::zip {

namespace detail {
class Source;
}

enum class ErrorKind {
  Io,           // the archive file could not be opened or read
  Format,       // not a zip archive, or its directory or headers are damaged
  Unsupported,  // compression method, multi-disk archive or option this reader lacks
  Encrypted,    // the entry is encrypted (no password is ever given)
  Corrupt,      // compressed data damaged: bad stream, CRC or size mismatch
  TooLarge,     // the entry is larger than the caller's limit, or needs too much decoder memory
  Sink,         // the caller's sink asked to stop
};

struct Error {
  ErrorKind kind;
  std::string message;  // English detail, e.g. "CRC mismatch in bin/app"
  std::string display() const { return "zip: " + message; }
};

// Compression methods this reader extracts.
inline constexpr std::uint16_t kMethodStored = 0;
inline constexpr std::uint16_t kMethodDeflate = 8;
inline constexpr std::uint16_t kMethodDeflate64 = 9;
inline constexpr std::uint16_t kMethodBzip2 = 12;
inline constexpr std::uint16_t kMethodLzma = 14;
inline constexpr std::uint16_t kMethodZstd = 93;
inline constexpr std::uint16_t kMethodXz = 95;

// Decoders never get more working memory than this (LZMA dictionary, XZ memory limit, Zstandard
// window); an entry that needs more fails with TooLarge.
inline constexpr std::uint64_t kMaxDecoderMemory = 128ull << 20;

// One central directory record, as stored.
struct Entry {
  std::string name;  // raw name bytes as stored (not sanitised: the caller checks)
  std::uint16_t method = 0;
  std::uint16_t flags = 0;  // general purpose bit flag
  std::uint64_t compressed_size = 0, size = 0, local_header_offset = 0;
  std::uint32_t crc32 = 0;
  std::uint16_t version_made_by = 0;
  std::uint32_t external_attributes = 0;
  bool encrypted = false;

  // The name ends with '/' (or '\\', which some Windows tools write). A DOS or Unix folder
  // attribute alone does not make a folder: any other entry is a file, its bytes read and checked.
  bool is_directory() const;
  // The Unix mode (type and permission bits) when the entry was made on a Unix-like host and
  // carries one.
  std::optional<std::uint32_t> unix_mode() const;
  bool is_symlink() const;  // Unix mode of a symbolic link
  bool is_special() const;  // Unix mode of a character or block device, FIFO or socket
};

class Reader {
 public:
  // Reads the archive from a file with positioned reads: memory stays bounded by the central
  // directory and one entry's decoder, not the archive size. Io when the file cannot be
  // opened, Format when it is not a zip archive, Unsupported for multi-disk archives.
  static Result<Reader, Error> open_file(const std::filesystem::path& path);
  // Reads the archive from memory; `bytes` must outlive the Reader.
  static Result<Reader, Error> open_memory(std::string_view bytes);

  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;
  ~Reader();

  // Entries in central directory order.
  const std::vector<Entry>& entries() const { return entries_; }
  // Index of the first entry whose name is exactly `name` (bytewise, case-sensitive).
  std::optional<std::size_t> find(std::string_view name) const;

  // Checks that entry `index` can be extracted without decompressing it: its local header is
  // sound and matches the central directory, it is not encrypted, its method is supported and
  // its data lies inside the archive.
  Result<void, Error> check(std::size_t index) const;

  // Streams entry `index` in chunks (of at most 256 KiB) to `sink`; re-reads the local header,
  // checks sizes and CRC-32.
  // Fails with TooLarge before producing more than max_size bytes. A sink returning false stops
  // with ErrorKind::Sink. The sink sees data before the final CRC check: a caller that must not
  // keep a damaged entry discards what it wrote when this fails.
  Result<void, Error> extract(std::size_t index,
                              const std::function<bool(std::string_view chunk)>& sink,
                              std::uint64_t max_size) const;
  // The whole checked content of entry `index`. Reserves the declared size only when it is
  // within max_size, and never more than 64 MiB ahead of the data.
  Result<std::string, Error> read_all(std::size_t index, std::uint64_t max_size) const;

 private:
  struct Located;
  Reader(std::unique_ptr<detail::Source> source, std::vector<Entry> entries,
         std::uint64_t directory_offset);
  Result<Located, Error> locate(std::size_t index) const;

  std::unique_ptr<detail::Source> source_;
  std::vector<Entry> entries_;
  // Local header offsets in ascending order: an entry's data must end before the next local
  // header (or the central directory), so no two entries can share compressed bytes.
  std::vector<std::uint64_t> sorted_offsets_;
  std::uint64_t directory_offset_ = 0;
};

}  // namespace platform::zip
