/*
 * Reads zip archives from a file or from memory and extracts entries after checking them against
 * the central directory. Opening builds a Source, finds the directory through the end records and
 * parses it into entries, without touching any entry's data. Extraction first has locate verify
 * the local header and bounds, then feeds the compressed bytes from a SourceInput through the
 * decoder for the method into an Output, which passes them to the caller's sink. Reader keeps the
 * local header offsets sorted, so that each entry's bytes can be confined to the gap before the
 * next one.
 */
#include "platform/zip_reader.h"

#include <platform/unique_fd.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "deflate64.h"
#include "zip_codecs.h"
#include "zip_stream.h"

namespace platform::zip {
namespace detail {

// Where the archive bytes are: a file read with positioned reads, or memory owned by the caller.
class Source {
 public:
  // Keeps only a view, so the caller's bytes have to outlive the Source and the Reader that owns
  // it.
  explicit Source(std::string_view bytes) : bytes_(bytes), size_(bytes.size()) {}
  // fd has to be valid: an invalid one would make in_memory() true and reads would go to the empty
  // bytes_.
  Source(UniqueFd fd, std::uint64_t size) : fd_(std::move(fd)), size_(size) {}
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  bool in_memory() const { return !fd_.valid(); }
  std::uint64_t size() const { return size_; }

  // Bytes [offset, offset + n): a view into memory, or into `buffer` filled from the file.
  Result<std::string_view, Error> read(std::uint64_t offset, std::size_t n,
                                       std::string& buffer) const {
    // Subtracting after the first test avoids the overflow that offset + n could have. With size_
    // = 100, offset = 90 and n = 20, 20 > 10 is refused.
    if (offset > size_ || n > size_ - offset) {
      return err(Error{ErrorKind::Format, "read past the end of the archive"});
    }
    // The view points into the caller's bytes and buffer stays untouched. In file mode the view
    // points into buffer and holds only until that is changed or destroyed, so callers have to
    // assume the shorter life.
    if (in_memory()) return bytes_.substr(static_cast<std::size_t>(offset), n);
    buffer.resize(n);
    std::size_t done = 0;
    while (done < n) {
      // pread takes its own offset and leaves the descriptor's position alone, so reads don't
      // depend on their order. It may return fewer bytes than asked, hence the loop.
      ssize_t got =
          ::pread(fd_.get(), buffer.data() + done, n - done, static_cast<off_t>(offset + done));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        return err(Error{ErrorKind::Io,
                         "cannot read the archive: " + std::generic_category().message(errno)});
      }
      // End of file before n bytes: the range fitted the size taken at opening, so the file has
      // shrunk since.
      if (got == 0) return err(Error{ErrorKind::Io, "the archive file got shorter while read"});
      done += static_cast<std::size_t>(got);
    }
    return std::string_view(buffer);
  }

 private:
  UniqueFd fd_;
  std::string_view bytes_;
  std::uint64_t size_;
};

namespace {

// Pieces read from a file at once: large enough to keep system calls few.
constexpr std::size_t kFileReadSize = 256 * 1024;
// Pieces of an archive in memory (the decoders take at most this much at once anyway).
constexpr std::size_t kMemoryPieceSize = std::size_t{1} << 30;

// The compressed bytes of one entry.
class SourceInput : public Input {
 public:
  SourceInput(const Source& source, std::uint64_t offset, std::uint64_t size)
      : source_(source), offset_(offset), remaining_(size) {}

  // Hands out the entry's bytes in order; an empty view means the end. In file mode each call
  // overwrites buffer_, so the previous piece has to be used up first.
  Result<std::string_view, Error> next() override {
    if (remaining_ == 0) return std::string_view();
    std::uint64_t piece = source_.in_memory() ? kMemoryPieceSize : kFileReadSize;
    auto n = static_cast<std::size_t>(std::min(remaining_, piece));
    auto bytes = source_.read(offset_, n, buffer_);
    if (!bytes) return bytes;
    // The position moves only after a successful read, and n never exceeds remaining_, so the
    // subtraction can't wrap.
    offset_ += n;
    remaining_ -= n;
    return bytes;
  }

 private:
  const Source& source_;
  std::uint64_t offset_;
  std::uint64_t remaining_;
  std::string buffer_;
};

}  // namespace
}  // namespace detail

namespace {

// Signatures are compared with values read by u32, lowest byte first: a local header starts with
// the bytes 50 4b 03 04 in the archive.
constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kMaxCommentSize = 0xffff;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::uint16_t kFlagEncrypted = 1u << 0;
constexpr std::uint16_t kFlagDataDescriptor = 1u << 3;
constexpr std::uint16_t kFlagStrongEncryption = 1u << 6;
constexpr std::uint16_t kMethodAes = 99;
// Stored data reaches the sink in pieces of at most this size.
constexpr std::size_t kStoredPieceSize = 256 * 1024;
// read_all reserves the declared size up to this much; beyond, the string grows as data comes.
constexpr std::uint64_t kMaxReserve = 64ull << 20;

// Reads little-endian whatever the machine's byte order: 34 12 gives 0x1234. The casts to uint8_t
// keep bytes from 0x80 up from turning negative. There is no bounds check in these three readers;
// callers make sure the field fits.
std::uint16_t u16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(b[at]) |
                                    static_cast<std::uint8_t>(b[at + 1]) << 8);
}
std::uint32_t u32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(u16(b, at)) | static_cast<std::uint32_t>(u16(b, at + 2)) << 16;
}
std::uint64_t u64(std::string_view b, std::size_t at) {
  return static_cast<std::uint64_t>(u32(b, at)) | static_cast<std::uint64_t>(u32(b, at + 4)) << 32;
}

Error format_error(std::string message) { return Error{ErrorKind::Format, std::move(message)}; }

// Has to agree with the switch in Reader::extract: a method accepted here without a decoder there
// would reach its default branch.
bool method_supported(std::uint16_t method) {
  switch (method) {
    case kMethodStored:
    case kMethodDeflate:
    case kMethodDeflate64:
    case kMethodBzip2:
    case kMethodLzma:
    case kMethodZstd:
    case kMethodXz:
      return true;
    default:
      return false;
  }
}

// Where the central directory is, from the end records.
struct Directory {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint64_t entries = 0;
  std::uint64_t end = 0;  // where the end records start: the directory lies before it
};

// Searches backwards for the end record, lets a ZIP64 record replace its values if there is one,
// and returns a directory range proven to lie before the end records. Later code relies on that
// range.
Result<Directory, Error> find_directory(const detail::Source& source) {
  std::uint64_t size = source.size();
  if (size < kEndSize) return err(format_error("not a zip archive (too short)"));
  // The end record is 22 bytes plus a comment of at most 65535, so its start lies in the last
  // 65557 bytes.
  auto tail_size =
      static_cast<std::size_t>(std::min<std::uint64_t>(size, kEndSize + kMaxCommentSize));
  std::uint64_t tail_offset = size - tail_size;
  std::string buffer;
  auto tail = source.read(tail_offset, tail_size, buffer);
  if (!tail) return err(std::move(tail).error());

  // The end record is followed only by its comment. A record whose comment reaches exactly to
  // the end wins over one that leaves bytes after it (a signature may occur inside a comment).
  std::optional<std::size_t> found;
  for (int pass = 0; pass < 2 && !found; ++pass) {
    // Starts at the last position where a whole record fits and counts down to 0, so the record
    // nearest the end wins within a pass. The test before the decrement lets an unsigned index
    // reach 0.
    for (std::size_t i = tail_size - kEndSize + 1; i-- > 0;) {
      if (u32(*tail, i) != kEndSignature) continue;
      std::size_t end = i + kEndSize + u16(*tail, i + 20);
      // In a tail of 100 bytes, a record at 70 with an 8-byte comment ends at 100 and is taken in
      // the first pass. With a 3-byte comment it ends at 95, leaves 5 bytes over and is taken only
      // in the second.
      if (pass == 0 ? end == tail_size : end <= tail_size) {
        found = i;
        break;
      }
    }
  }
  if (!found) return err(format_error("not a zip archive (no end of central directory)"));
  std::string_view end_record = tail->substr(*found, kEndSize);
  std::uint64_t end_offset = tail_offset + *found;

  Directory dir;
  std::uint64_t disk = u16(end_record, 4);
  std::uint64_t directory_disk = u16(end_record, 6);
  std::uint64_t disk_entries = u16(end_record, 8);
  dir.entries = u16(end_record, 10);
  dir.size = u32(end_record, 12);
  dir.offset = u32(end_record, 16);
  dir.end = end_offset;
  std::uint64_t disks = 1;

  // ZIP64: a locator right before the end record points at the ZIP64 end record.
  if (end_offset >= kZip64LocatorSize) {
    std::string locator_buffer;
    auto locator = source.read(end_offset - kZip64LocatorSize, kZip64LocatorSize, locator_buffer);
    if (!locator) return err(std::move(locator).error());
    if (u32(*locator, 0) == kZip64LocatorSignature) {
      std::uint64_t record_offset = u64(*locator, 8);
      disks = u32(*locator, 16);
      std::uint64_t limit = end_offset - kZip64LocatorSize;
      // The record has to end at or before the locator. Testing the order first keeps limit -
      // record_offset from wrapping.
      if (record_offset > limit || limit - record_offset < kZip64EndSize) {
        return err(format_error("ZIP64 end of central directory out of bounds"));
      }
      std::string record_buffer;
      auto record = source.read(record_offset, kZip64EndSize, record_buffer);
      if (!record) return err(std::move(record).error());
      if (u32(*record, 0) != kZip64EndSignature) {
        return err(format_error("bad ZIP64 end of central directory"));
      }
      // All values come from the ZIP64 record once it is found, not just those that overflowed in
      // the old one.
      disk = u32(*record, 16);
      directory_disk = u32(*record, 20);
      disk_entries = u64(*record, 24);
      dir.entries = u64(*record, 32);
      dir.size = u64(*record, 40);
      dir.offset = u64(*record, 48);
      // The directory now has to end before the ZIP64 record, which lies ahead of the locator and
      // the plain end record.
      dir.end = record_offset;
    }
  }
  // disks stays 1 without a locator. A locator that says 0 or 1 passes as well.
  if (disk != 0 || directory_disk != 0 || disk_entries != dir.entries || disks > 1) {
    return err(Error{ErrorKind::Unsupported, "multi-disk archives are not supported"});
  }
  // Written as a subtraction because offset + size could overflow 64 bits with ZIP64 values.
  if (dir.offset > dir.end || dir.size > dir.end - dir.offset) {
    return err(format_error("central directory out of bounds"));
  }
  return dir;
}

// Replaces the 32-bit fields that are 0xffffffff with the values of the ZIP64 extra field.
Result<void, Error> apply_zip64_extra(std::string_view extra, Entry& entry, bool need_size,
                                      bool need_compressed, bool need_offset) {
  if (!need_size && !need_compressed && !need_offset) return {};
  for (std::size_t at = 0; at + 4 <= extra.size();) {
    std::uint16_t id = u16(extra, at);
    std::size_t len = u16(extra, at + 2);
    // The loop condition guarantees four header bytes at this position, so the subtraction can't
    // wrap. A block longer than what is left ends the search.
    if (len > extra.size() - at - 4) break;
    if (id == kZip64ExtraId) {
      std::string_view data = extra.substr(at + 4, len);
      std::size_t needed = 8 * (need_size + need_compressed + need_offset);
      if (data.size() < needed) break;
      // The block holds only the fields that are needed, always in this order, so positions shift.
      // If just the compressed size and the offset are needed, they sit at 0 and 8, and needed is
      // 16.
      std::size_t field = 0;
      if (need_size) entry.size = u64(data, 8 * field++);
      if (need_compressed) entry.compressed_size = u64(data, 8 * field++);
      if (need_offset) entry.local_header_offset = u64(data, 8 * field++);
      return {};
    }
    at += 4 + len;
  }
  return err(format_error("missing ZIP64 sizes for " + detail::printable(entry.name)));
}

// Walks the records one after another, each starting where the previous one's name, extra field
// and comment end. A single bad record fails the whole archive.
Result<std::vector<Entry>, Error> read_directory(const detail::Source& source,
                                                 const Directory& dir) {
  std::string buffer;
  auto bytes = source.read(dir.offset, static_cast<std::size_t>(dir.size), buffer);
  if (!bytes) return err(std::move(bytes).error());
  std::string_view cd = *bytes;

  std::vector<Entry> entries;
  // The count is outside input: reserve no more than the directory's bytes can hold.
  entries.reserve(static_cast<std::size_t>(
      std::min<std::uint64_t>(dir.entries, cd.size() / kCentralHeaderSize)));
  std::size_t at = 0;
  // The loop trusts the count only as far as the bytes go: a count that is too high ends in the
  // error below.
  for (std::uint64_t i = 0; i < dir.entries; ++i) {
    if (cd.size() - at < kCentralHeaderSize) {
      return err(format_error("central directory ends before its " + std::to_string(dir.entries) +
                              " entries"));
    }
    if (u32(cd, at) != kCentralHeaderSignature) {
      return err(format_error("bad central directory record " + std::to_string(i)));
    }
    std::size_t name_size = u16(cd, at + 28);
    std::size_t extra_size = u16(cd, at + 30);
    std::size_t comment_size = u16(cd, at + 32);
    // The sum of three 16-bit sizes can't overflow. This test also keeps at within cd, which the
    // subtraction at the top of the next round relies on.
    if (name_size + extra_size + comment_size > cd.size() - at - kCentralHeaderSize) {
      return err(format_error("central directory record " + std::to_string(i) +
                              " runs past the directory"));
    }
    Entry e;
    e.version_made_by = u16(cd, at + 4);
    e.flags = u16(cd, at + 8);
    e.method = u16(cd, at + 10);
    e.crc32 = u32(cd, at + 16);
    std::uint32_t compressed = u32(cd, at + 20);
    std::uint32_t size = u32(cd, at + 24);
    e.external_attributes = u32(cd, at + 38);
    std::uint32_t offset = u32(cd, at + 42);
    e.compressed_size = compressed;
    e.size = size;
    e.local_header_offset = offset;
    // The name is copied because cd may view the local buffer, which goes away on return.
    e.name.assign(cd.substr(at + kCentralHeaderSize, name_size));
    e.encrypted =
        (e.flags & (kFlagEncrypted | kFlagStrongEncryption)) != 0 || e.method == kMethodAes;
    std::string_view extra = cd.substr(at + kCentralHeaderSize + name_size, extra_size);
    // The markers are tested on the raw 32-bit values. An entry without them keeps the sizes just
    // assigned, and its extra field isn't parsed.
    if (auto r = apply_zip64_extra(extra, e, size == 0xffffffffu, compressed == 0xffffffffu,
                                   offset == 0xffffffffu);
        !r) {
      return err(std::move(r).error());
    }
    entries.push_back(std::move(e));
    at += kCentralHeaderSize + name_size + extra_size + comment_size;
  }
  return entries;
}

}  // namespace

bool Entry::is_directory() const {
  // Only the name decides: a folder attribute on an entry named as a file would otherwise drop
  // its bytes unread and unchecked.
  return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

// Gives st_mode, or nothing if the archive comes from another system or recorded no mode. With
// version_made_by 0x031e the host is 3, and attributes of 0x81a40000 give 0x81a4, octal 0100644: a
// regular file with permissions 644.
std::optional<std::uint32_t> Entry::unix_mode() const {
  unsigned host = version_made_by >> 8;
  // 3: Unix, 19: OS X; both keep st_mode in the high half of the external attributes.
  if (host != 3 && host != 19) return std::nullopt;
  std::uint32_t mode = external_attributes >> 16;
  if (mode == 0) return std::nullopt;
  return mode;
}

bool Entry::is_symlink() const {
  auto mode = unix_mode();
  // The mask leaves the file type bits, so permissions don't matter. The types are distinct values
  // and not single flags, which is why they are compared for equality.
  return mode && (*mode & 0170000u) == 0120000u;
}

bool Entry::is_special() const {
  auto mode = unix_mode();
  if (!mode) return false;
  switch (*mode & 0170000u) {
    case 0010000u:  // FIFO
    case 0020000u:  // character device
    case 0060000u:  // block device
    case 0140000u:  // socket
      return true;
    default:
      return false;
  }
}

// What locate has proven: the position of the entry's first compressed byte, with all
// compressed_size bytes within bounds.
struct Reader::Located {
  std::uint64_t data_offset;
};

Reader::Reader(std::unique_ptr<detail::Source> source, std::vector<Entry> entries,
               std::uint64_t directory_offset)
    : source_(std::move(source)),
      entries_(std::move(entries)),
      directory_offset_(directory_offset) {
  // locate uses these offsets to find the start of the next entry. A sorted copy is needed because
  // the directory may list entries in another order than their data, and entries_ has to keep its
  // order for the indices.
  sorted_offsets_.reserve(entries_.size());
  for (const Entry& e : entries_) sorted_offsets_.push_back(e.local_header_offset);
  std::sort(sorted_offsets_.begin(), sorted_offsets_.end());
}

// Defaulted here and not where the class is declared, because destroying the unique_ptr needs the
// full definition of Source, which is in this file.
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

Result<Reader, Error> Reader::open_memory(std::string_view bytes) {
  auto source = std::make_unique<detail::Source>(bytes);
  auto dir = find_directory(*source);
  if (!dir) return err(std::move(dir).error());
  auto entries = read_directory(*source, *dir);
  if (!entries) return err(std::move(entries).error());
  // The Source is on the heap, so its address stays the same when the Reader is moved.
  return Reader(std::move(source), std::move(entries).value(), dir->offset);
}

Result<Reader, Error> Reader::open_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return err(Error{ErrorKind::Io, "cannot open " + path.string() + ": " +
                                        std::generic_category().message(errno)});
  }
  struct stat st {};
  // fstat asks the open descriptor and not the path, so type and size belong to the very file that
  // is read, even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return err(Error{ErrorKind::Io, path.string() + " is not a regular file"});
  }
  auto source =
      std::make_unique<detail::Source>(std::move(fd), static_cast<std::uint64_t>(st.st_size));
  auto dir = find_directory(*source);
  if (!dir) return err(std::move(dir).error());
  auto entries = read_directory(*source, *dir);
  if (!entries) return err(std::move(entries).error());
  return Reader(std::move(source), std::move(entries).value(), dir->offset);
}

// Compares names byte for byte, in time linear in the number of entries. If a name occurs twice,
// the first entry in directory order is found.
std::optional<std::size_t> Reader::find(std::string_view name) const {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].name == name) return i;
  }
  return std::nullopt;
}

// Refuses an entry before any of its data is decompressed: first for what the central directory
// says, then for its place among the other entries, then for a local header that doesn't match.
// check and extract both go through here.
Result<Reader::Located, Error> Reader::locate(std::size_t index) const {
  if (index >= entries_.size()) {
    return err(format_error("no entry number " + std::to_string(index)));
  }
  const Entry& e = entries_[index];
  std::string name = detail::printable(e.name);
  if (e.encrypted) return err(Error{ErrorKind::Encrypted, name + " is encrypted"});
  if (!method_supported(e.method)) {
    return err(Error{ErrorKind::Unsupported, "compression method " + std::to_string(e.method) +
                                                 " of " + name + " is not supported"});
  }

  // The entry's bytes end where the next local header or the central directory begins.
  std::uint64_t offset = e.local_header_offset;
  auto [same_begin, same_end] =
      std::equal_range(sorted_offsets_.begin(), sorted_offsets_.end(), offset);
  // The range holds at least this entry's own offset. A second one would let two entries claim the
  // same bytes.
  if (same_end - same_begin > 1) {
    return err(format_error(name + " shares its local header with another entry"));
  }
  // same_end is the next larger offset. With offsets 0 and 100 and the directory at 250, the first
  // entry is confined to bytes 0 to 99 and the last to 100 to 249.
  std::uint64_t limit = same_end == sorted_offsets_.end() ? directory_offset_ : *same_end;
  // The next offset can lie beyond the directory if that other entry is bad; the directory still
  // bounds this one.
  limit = std::min(limit, directory_offset_);
  if (offset > limit || limit - offset < kLocalHeaderSize) {
    return err(format_error("local header of " + name + " out of bounds"));
  }
  std::string buffer;
  auto header = source_->read(offset, kLocalHeaderSize, buffer);
  if (!header) return err(std::move(header).error());
  if (u32(*header, 0) != kLocalHeaderSignature) {
    return err(format_error("bad local header for " + name));
  }
  // The fields are copied out now because header may view buffer, which the read of the local name
  // overwrites.
  std::uint16_t flags = u16(*header, 6);
  std::uint16_t method = u16(*header, 8);
  std::uint32_t crc = u32(*header, 14);
  std::uint32_t compressed = u32(*header, 18);
  std::uint32_t size = u32(*header, 22);
  std::size_t name_size = u16(*header, 26);
  std::size_t extra_size = u16(*header, 28);
  // The local flags are tested too: the central directory may have left the encryption bit unset.
  if (flags & kFlagEncrypted) return err(Error{ErrorKind::Encrypted, name + " is encrypted"});
  if (method != e.method) {
    return err(format_error("local header of " + name + " disagrees with the central directory"));
  }
  if (name_size + extra_size > limit - offset - kLocalHeaderSize) {
    return err(format_error("local header of " + name + " out of bounds"));
  }
  std::uint64_t data_offset = offset + kLocalHeaderSize + name_size + extra_size;
  // Continuing the example, a 5-byte name and no extra field put the data at 35, so at most 65
  // compressed bytes are accepted before the next entry at 100.
  if (e.compressed_size > limit - data_offset) {
    return err(format_error("data of " + name + " runs past its bounds"));
  }
  // Names must agree: a local name that differs would let one archive show two faces.
  auto local_name = source_->read(offset + kLocalHeaderSize, name_size, buffer);
  if (!local_name) return err(std::move(local_name).error());
  bool agrees = *local_name == e.name;
  // Without a data descriptor the local header carries the CRC and sizes too (0xffffffff: in
  // its own ZIP64 extra field).
  if (!(flags & kFlagDataDescriptor)) {
    agrees = agrees && crc == e.crc32 &&
             (compressed == 0xffffffffu || compressed == e.compressed_size) &&
             (size == 0xffffffffu || size == e.size);
  }
  if (!agrees) {
    return err(format_error("local header of " + name + " disagrees with the central directory"));
  }
  return Located{data_offset};
}

// Runs the same checks as extract up to the local header, but decompresses nothing, so damage in
// the data itself is not noticed.
Result<void, Error> Reader::check(std::size_t index) const {
  auto located = locate(index);
  if (!located) return err(std::move(located).error());
  return {};
}

// The sink gets data as it is decoded, before the whole entry is verified. A caller has to discard
// what it received if the result is an error.
Result<void, Error> Reader::extract(std::size_t index,
                                    const std::function<bool(std::string_view chunk)>& sink,
                                    std::uint64_t max_size) const {
  auto located = locate(index);
  if (!located) return err(std::move(located).error());
  const Entry& e = entries_[index];
  std::string name = detail::printable(e.name);
  // Compares the declared size, so an entry over the limit is refused before the sink sees a byte.
  if (e.size > max_size) {
    return err(Error{ErrorKind::TooLarge, name + " is " + std::to_string(e.size) +
                                              " bytes, over the size limit of " +
                                              std::to_string(max_size) + " bytes"});
  }
  // Stored bytes are copied as they are, so both sizes have to be equal.
  if (e.method == kMethodStored && e.compressed_size != e.size) {
    return err(Error{ErrorKind::Corrupt, "stored sizes differ in " + name});
  }

  detail::SourceInput input(*source_, located->data_offset, e.compressed_size);
  // name is moved from here and may not be used below; the messages above had to come first.
  detail::Output output(std::move(name), e.size, e.crc32, max_size, sink);
  Result<void, Error> decoded;
  switch (e.method) {
    case kMethodStored:
      for (;;) {
        auto piece = input.next();
        if (!piece) return err(std::move(piece).error());
        if (piece->empty()) break;
        // In memory mode one piece can be as large as 1 GiB, so it is split for the sink. substr
        // takes what is left if that is less than a full part.
        for (std::string_view rest = *piece; !rest.empty();) {
          std::string_view part = rest.substr(0, kStoredPieceSize);
          if (auto put = output.put(part.data(), part.size()); !put) return put;
          rest.remove_prefix(part.size());
        }
      }
      break;
    case kMethodDeflate:
      decoded = detail::decode_deflate(input, output);
      break;
    case kMethodDeflate64:
      decoded = detail::decode_deflate64(input, output);
      break;
    case kMethodBzip2:
      decoded = detail::decode_bzip2(input, output);
      break;
    case kMethodLzma:
      decoded = detail::decode_lzma(input, output);
      break;
    case kMethodZstd:
      decoded = detail::decode_zstd(input, output);
      break;
    case kMethodXz:
      decoded = detail::decode_xz(input, output);
      break;
    // decoded is still a success here and for stored data, so both go on to finish.
    default:  // refused by locate
      break;
  }
  if (!decoded) return decoded;
  // A decoder that reached the end of its stream hasn't compared size or CRC with the directory,
  // so its success alone is not enough.
  return output.finish();
}

Result<std::string, Error> Reader::read_all(std::size_t index, std::uint64_t max_size) const {
  std::string content;
  // The index is tested only to guard this access; extract reports a bad index or an oversized
  // entry itself. Reserving is capped because the declared size is outside input: an entry that
  // claims 10 GiB reserves 64 MiB.
  if (index < entries_.size() && entries_[index].size <= max_size) {
    content.reserve(static_cast<std::size_t>(std::min(entries_[index].size, kMaxReserve)));
  }
  auto r = extract(
      index,
      [&](std::string_view chunk) {
        content.append(chunk);
        return true;
      },
      max_size);
  // On failure the partial content is dropped, so the caller gets the whole entry or an error.
  if (!r) return err(std::move(r).error());
  return content;
}

}  // namespace platform::zip
