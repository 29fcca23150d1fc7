/*
 * Checks decompressed bytes on their way to the caller and splits a header off the compressed
 * input. Each piece passes the two size checks, then enters the CRC, then goes to the sink. The
 * closing comparison is meaningful only once the last piece has gone through.
 */
#include "zip_stream.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <utility>

namespace platform::zip::detail {

Output::Output(std::string name, std::uint64_t declared_size, std::uint32_t declared_crc,
               std::uint64_t max_size, const std::function<bool(std::string_view)>& sink)
    : name_(std::move(name)),
      declared_size_(declared_size),
      declared_crc_(declared_crc),
      max_size_(max_size),
      sink_(sink) {}

Result<void, Error> Output::put(const char* data, std::size_t size) {
  // Subtracting from the limit avoids a sum that could wrap, and min() keeps the difference from
  // going below zero. With a limit of 100 and 90 produced, 10 more bytes pass and 11 fail.
  if (size > max_size_ - std::min(produced_, max_size_)) {
    return err(Error{ErrorKind::TooLarge,
                     name_ + " exceeds the size limit of " + std::to_string(max_size_) + " bytes"});
  }
  if (size > declared_size_ - std::min(produced_, declared_size_)) {
    return err(corrupt("more data than the declared size"));
  }
  produced_ += size;
  // crc32_z takes the whole length at once; zlib's crc32 only an unsigned int.
  crc_ = static_cast<std::uint32_t>(
      crc32_z(crc_, reinterpret_cast<const Bytef*>(data), static_cast<z_size_t>(size)));
  if (!sink_(std::string_view(data, size))) {
    return err(Error{ErrorKind::Sink, "extraction of " + name_ + " stopped by the caller"});
  }
  return {};
}

Result<void, Error> Output::finish() const {
  // put() refuses any surplus, so only a shortage can show up here.
  if (produced_ != declared_size_) {
    return err(corrupt("size mismatch (" + std::to_string(produced_) + " bytes, " +
                       std::to_string(declared_size_) + " declared)"));
  }
  if (crc_ != declared_crc_) return err(corrupt("CRC mismatch"));
  return {};
}

Error Output::corrupt(std::string_view what) const {
  return Error{ErrorKind::Corrupt, std::string(what) + " in " + name_};
}

Result<void, Error> read_prefix(Input& input, const Output& output, std::size_t size,
                                std::string& prefix, std::string_view& rest) {
  prefix.clear();
  rest = {};
  while (prefix.size() < size) {
    auto piece = input.next();
    if (!piece) return err(std::move(piece).error());
    if (piece->empty()) return err(output.truncated());
    std::size_t take = std::min(piece->size(), size - prefix.size());
    prefix.append(piece->substr(0, take));
    // Points into the input's own piece, so it must be used before the next call to next(). With a
    // size of 5 and pieces of 3 and 4 bytes, the second piece gives 2 and leaves 2.
    rest = piece->substr(take);
  }
  return {};
}

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Where char is signed, a byte from 0x80 up would compare below 0x20 and UTF-8 names would be
    // escaped.
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace platform::zip::detail
