/*
 * Builds archives in memory with ZipWriter, reads them back through Reader, and compares the
 * content, the entry fields or the kind of error. Bad input is made in three ways: by overriding
 * header values through EntryOptions, by giving add_raw a prepared compressed stream, and by
 * patching bytes of a finished archive. Deflate64 has its own small stream writer and a fixture
 * file, since the shared table of methods leaves it out. Many refusals are expected when an entry
 * is read and not when the archive is opened, so those tests first require that opening succeeds.
 */
#include "platform/zip_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "zip_writer.h"

namespace platform::zip {
namespace {

using test_support::EntryOptions;
using test_support::ZipWriter;

// 64 MiB is far above the content these tests expect to get back, so it stays out of the way
// except where a declared size is absurd.
constexpr std::uint64_t kLimit = 64ull << 20;
// Serves both as a limit that no size can exceed and as the largest size a header can declare.
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// Deterministic bytes that compress like real files: text runs and noise.
std::string sample(std::size_t size, std::uint32_t seed = 7) {
  std::string out;
  std::uint32_t x = seed;
  while (out.size() < size) {
    // Unsigned arithmetic wraps at 2^32, so one seed gives the same bytes on every platform. The
    // top byte is the one used below, because the low bits of such a generator repeat after short
    // periods.
    x = x * 1664525u + 1013904223u;
    if ((x >> 24) % 4 == 0) {
      for (int i = 0; i < 64; ++i) {
        x = x * 1664525u + 1013904223u;
        out += static_cast<char>(x >> 24);
      }
    } else {
      out += "service " + std::to_string(x % 1000) + " starts; ";
    }
  }
  // The loop adds whole pieces and can overshoot, so the result is cut to the exact size.
  out.resize(size);
  return out;
}

// Puts the number of the error kind before its text, because the kind is what most failing checks
// compare.
std::string describe(const Error& e) {
  return std::to_string(static_cast<int>(e.kind)) + " " + e.display();
}

// A temporary file removed on scope exit.
class TempFile {
 public:
  // The process id keeps test programs running side by side apart, and the counter keeps apart the
  // files of one program.
  explicit TempFile(std::string_view content) {
    path_ = std::filesystem::temp_directory_path() /
            ("zip_reader_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
    // The stream is a temporary, so it is flushed and closed at the end of this statement and a
    // reader can open the complete file at once.
    std::ofstream(path_, std::ios::binary)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  ~TempFile() { std::filesystem::remove(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

// One way to pack an entry; the label goes into the failure trace.
struct MethodCase {
  const char* label;
  EntryOptions options;
};

// The ways of packing that the round-trip and damage tests run through. Deflate and LZMA appear
// twice, because each can mark the end or the sizes of its data in two ways. A method added here
// is covered by both tests.
std::vector<MethodCase> method_cases() {
  auto with = [](std::uint16_t method) {
    EntryOptions o;
    o.method = method;
    return o;
  };
  // Without an end marker the stream does not say where it stops, so the decoder has to rely on
  // the declared size.
  EntryOptions lzma_plain = with(kMethodLzma);
  lzma_plain.lzma_end_marker = false;
  // With a data descriptor the CRC and sizes come after the data, so the reader cannot count on
  // finding them in the local header.
  EntryOptions deflate_descriptor = with(kMethodDeflate);
  deflate_descriptor.data_descriptor = true;
  return {{"stored", with(kMethodStored)},
          {"deflate", with(kMethodDeflate)},
          {"deflate with data descriptor", deflate_descriptor},
          {"bzip2", with(kMethodBzip2)},
          {"lzma with end marker", with(kMethodLzma)},
          {"lzma without end marker", lzma_plain},
          {"zstd", with(kMethodZstd)},
          {"xz", with(kMethodXz)}};
}

TEST(ZipReader, ExtractsEveryMethodFromMemoryAndFile) {
  // Over 256 KiB, so that a file is read in several pieces.
  const std::string data = sample(400 * 1024);
  for (const MethodCase& c : method_cases()) {
    SCOPED_TRACE(c.label);
    ZipWriter writer;
    writer.add("bin/app", data, c.options);
    // An empty entry still has to pass through each decoder, which must accept a stream that
    // yields nothing.
    writer.add("empty", "", c.options);
    const std::string archive = writer.finish();
    TempFile file(archive);

    auto from_memory = Reader::open_memory(archive);
    auto from_file = Reader::open_file(file.path());
    ASSERT_TRUE(from_memory) << describe(from_memory.error());
    ASSERT_TRUE(from_file) << describe(from_file.error());
    // Both readers must pass the same checks, whether the bytes come from memory or from the file.
    for (const Reader* reader : {&*from_memory, &*from_file}) {
      ASSERT_EQ(reader->entries().size(), 2u);
      const Entry& e = reader->entries()[0];
      EXPECT_EQ(e.name, "bin/app");
      EXPECT_EQ(e.method, c.options.method);
      EXPECT_EQ(e.size, data.size());
      // The recorded CRC is that of the uncompressed content, whatever the method.
      EXPECT_EQ(e.crc32, crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
      EXPECT_TRUE(reader->check(0));

      auto content = reader->read_all(0, kLimit);
      ASSERT_TRUE(content) << describe(content.error());
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of 400 KiB.
      EXPECT_TRUE(*content == data);
      auto empty = reader->read_all(1, kLimit);
      ASSERT_TRUE(empty) << describe(empty.error());
      EXPECT_EQ(*empty, "");

      // The sink gets bounded pieces that add up to the content.
      std::string joined;
      std::size_t largest = 0;
      // The limit equals the content's size, which shows that an entry exactly at the limit is
      // allowed.
      auto streamed = reader->extract(
          0,
          [&](std::string_view chunk) {
            joined.append(chunk);
            largest = std::max(largest, chunk.size());
            return true;
          },
          data.size());
      ASSERT_TRUE(streamed) << describe(streamed.error());
      EXPECT_TRUE(joined == data);
      // The content is 400 KiB, so pieces of at most 256 KiB mean that the sink was called at
      // least twice.
      EXPECT_LE(largest, 256u * 1024);
    }
  }
}

// Content of data/deflate64.zip's single entry "content.bin" (made with
// `7zz a -tzip -mm=Deflate64 -mx=9`): pseudo-random text and bytes in which blocks repeat at
// distances past 32 KiB, and one long run, so that the stream has stored, fixed and dynamic
// blocks and uses the distance codes 30 and 31. (7-Zip's encoder stops at length 257, so
// length code 285 is reached by the hand-made stream below.)
std::string deflate64_fixture_content() {
  // The result has to match the fixture byte for byte, so the seed, the word list and the sequence
  // of draws are tied to the file: changing one of them means making the archive again.
  std::uint32_t state = 0x2545f491;
  // A xorshift generator: from a seed other than zero its state cannot become zero, where it would
  // stay.
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  };
  static const char* const kWords[] = {"velmora", "service", "archive", "window", "distance",
                                       "length",  "block",   "huffman", "code",   "literal",
                                       "match",   "stream",  "entry",   "folder", "package"};
  auto text = [&](std::size_t size) {
    std::string t;
    while (t.size() < size) {
      // The divisor must equal the number of words in the table. A word takes two draws, one for
      // itself and one for what follows it.
      t += kWords[next() % 15];
      t += (next() % 9 == 0) ? ".\n" : " ";
    }
    t.resize(size);
    return t;
  };
  auto noise = [&](std::size_t size) {
    std::string n(size, '\0');
    for (char& c : n) c = static_cast<char>(next() & 0xff);
    return n;
  };
  std::string a = text(20 * 1024);
  std::string b = text(12 * 1024);
  // The second copy of `a` lies 20 + 36 = 56 KiB after the first, which needs distance code 31.
  // The second copy of `b` lies 12 + 24 = 36 KiB after the first, which needs code 30. Both are
  // out of reach for plain Deflate, whose window is 32 KiB.
  std::string out = a + noise(36 * 1024) + a + b + noise(24 * 1024) + b;
  // The long run: 72,000 bytes that repeat every eight.
  for (int i = 0; i < 9000; ++i) out += "velmora ";
  return out;
}

TEST(ZipReader, ReadsDeflate64ArchiveMadeBy7zip) {
  auto reader = Reader::open_file(std::filesystem::path(VELMORA_TEST_DATA) / "deflate64.zip");
  ASSERT_TRUE(reader) << describe(reader.error());
  ASSERT_EQ(reader->entries().size(), 1u);
  EXPECT_EQ(reader->entries()[0].name, "content.bin");
  EXPECT_EQ(reader->entries()[0].method, kMethodDeflate64);
  auto content = reader->read_all(0, kLimit);
  ASSERT_TRUE(content) << describe(content.error());
  const std::string expected = deflate64_fixture_content();
  // Sizes are compared first, so a wrong length is reported as two numbers.
  ASSERT_EQ(content->size(), expected.size());
  EXPECT_TRUE(*content == expected);
}

// Writes a Deflate64 stream in one block with the fixed code: enough to reach what Deflate64
// adds to Deflate (long lengths, distances up to 65536), which an encoder may never emit.
class FixedDeflate64 {
 public:
  FixedDeflate64() {
    bits(1, 1);  // final block
    bits(1, 2);  // fixed code
  }
  // Adds the character to the stream and to the expected text together; a bare symbol() call
  // leaves the expected text alone.
  void literal(char c) {
    symbol(static_cast<unsigned char>(c));
    expected_ += c;
  }
  void literals(std::string_view text) {
    for (char c : text) literal(c);
  }
  // `long_code`: use length code 285 (3 + 16 extra bits) even for a short length.
  void match(std::size_t length, std::size_t distance, bool long_code = false) {
    // The bases and extra bits of length codes 257 to 284, indexed by code minus 257.
    static constexpr std::uint16_t kBase[28] = {3,  4,  5,  6,   7,   8,   9,   10, 11, 13,
                                                15, 17, 19, 23,  27,  31,  35,  43, 51, 59,
                                                67, 83, 99, 115, 131, 163, 195, 227};
    static constexpr std::uint8_t kExtra[28] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2,
                                                2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5};
    // Code 285 sends the length minus 3 in 16 bits, so 65538 is sent as 65535, the most that fits.
    // A length of 258 does not need it: code 284 reaches it as 227 plus 31 in five extra bits.
    if (long_code || length > 258) {
      symbol(285);
      bits(static_cast<std::uint32_t>(length - 3), 16);
    } else {
      // Searches down for the largest base that is not above the length, which must be at least 3
      // for the search to stop inside the table. For 100 it stops at base 99, code 279, and sends
      // the remaining 1 in four bits.
      int i = 27;
      while (kBase[i] > length) --i;
      symbol(257 + i);
      bits(static_cast<std::uint32_t>(length - kBase[i]), kExtra[i]);
    }
    // Finds the last code whose base is not above the distance. A distance of 10 gives code 6 with
    // base 9, and the remaining 1 goes out in two extra bits.
    int d = 0;
    while (d + 1 < 32 && distance_base(d + 1) <= distance) ++d;
    huffman(static_cast<std::uint32_t>(d), 5);
    bits(static_cast<std::uint32_t>(distance - distance_base(d)), distance_extra(d));
    // Copies one byte at a time because a match may overlap its own output: at distance 10 and
    // length 65538 it keeps repeating the last ten bytes, most of which it has just written.
    for (std::size_t i = 0; i < length; ++i) expected_ += expected_[expected_.size() - distance];
  }
  // The fixed code has four ranges, of 8, 9, 7 and 8 bits. Symbol 256 comes out as seven zero bits
  // and 285 as 0xc5. Symbol 286 also has a pattern, 0xc6, which lets a test send a symbol that is
  // no valid length.
  void symbol(int s) {
    if (s < 144) {
      huffman(0x30 + s, 8);
    } else if (s < 256) {
      huffman(0x190 + s - 144, 9);
    } else if (s < 280) {
      huffman(s - 256, 7);
    } else {
      huffman(0xc0 + s - 280, 8);
    }
  }
  // Ends the block and pads the last byte with zero bits. It must be the last call, and made once,
  // because the partial byte is not cleared after it is written out.
  std::string finish() {
    symbol(256);
    if (count_ > 0) out_ += static_cast<char>(acc_);
    return out_;
  }
  const std::string& expected() const { return expected_; }

 private:
  // The first four codes stand for distances 1 to 4. After that each pair of codes doubles the
  // range: code 30 starts at (2 << 14) + 1 = 32769 and code 31 at (3 << 14) + 1 = 49153.
  static std::size_t distance_base(int d) {
    return d < 4 ? d + 1 : ((2 + (d & 1)) << (d / 2 - 1)) + 1;
  }
  // Code 31 has 14 extra bits, so it ends at 49153 + 16383 = 65536.
  static int distance_extra(int d) { return d < 4 ? 0 : d / 2 - 1; }
  // Huffman codes go into the stream from their highest bit, while plain numbers go from their
  // lowest. Sending a code through bits() in one call would reverse it.
  void huffman(std::uint32_t code, int length) {
    for (int i = length - 1; i >= 0; --i) bits((code >> i) & 1u, 1);
  }
  // Fills each byte from its lowest bit. Between calls fewer than eight bits are pending in acc_,
  // and a count of zero writes nothing, which the codes without extra bits depend on.
  void bits(std::uint32_t value, int count) {
    for (int i = 0; i < count; ++i) {
      acc_ |= ((value >> i) & 1u) << count_;
      if (++count_ == 8) {
        out_ += static_cast<char>(acc_);
        acc_ = 0;
        count_ = 0;
      }
    }
  }
  std::string out_;
  std::string expected_;
  std::uint32_t acc_ = 0;
  int count_ = 0;
};

// Puts a ready-made stream into an archive with one entry and reads that entry back. An error on
// opening is returned in the same way as one on reading, so callers have one result to check.
Result<std::string, Error> inflate64_entry(const std::string& stream, std::string_view original) {
  EntryOptions options;
  options.method = kMethodDeflate64;
  ZipWriter writer;
  writer.add_raw("d64", stream, original, options);
  const std::string archive = writer.finish();
  auto reader = Reader::open_memory(archive);
  if (!reader) return err(std::move(reader).error());
  return reader->read_all(0, kLimit);
}

TEST(ZipReader, InflatesDeflate64LongLengthsAndFarDistances) {
  FixedDeflate64 d;
  d.literals("Deflate64 ");
  // Besides testing the longest length, this brings the output to 65,548 bytes, so that the far
  // distances below have data to point at.
  d.match(65538, 10);  // the longest length
  d.literal('x');
  d.match(300, 65536);  // the farthest distance (code 31)
  d.match(100, 40000);  // code 30
  d.match(5, 3, true);  // code 285 for a short length
  d.match(258, 50000);
  d.literals(" end");
  const std::string stream = d.finish();
  auto content = inflate64_entry(stream, d.expected());
  ASSERT_TRUE(content) << describe(content.error());
  EXPECT_TRUE(*content == d.expected());

  // Cut streams never decode.
  for (std::size_t cut : {std::size_t{1}, std::size_t{3}, stream.size() / 2, stream.size() - 1}) {
    SCOPED_TRACE("cut to " + std::to_string(cut));
    // The end-of-block code is written last, so losing even the final byte cuts into it, and the
    // reader must not accept a stream that lacks it.
    auto r = inflate64_entry(stream.substr(0, cut), d.expected());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Corrupt) << describe(r.error());
  }
}

TEST(ZipReader, RefusesBadDeflate64Streams) {
  struct Case {
    const char* label;
    std::string stream;
    const char* message;
  };
  std::vector<Case> cases;
  {
    FixedDeflate64 d;
    d.literal('a');
    d.match(3, 2);
    cases.push_back({"distance before the start", d.finish(), "distance too far back"});
  }
  {
    FixedDeflate64 d;
    d.literal('a');
    d.symbol(286);
    cases.push_back({"length symbol 286", d.finish(), "bad Deflate64 length code"});
  }
  // The low three bits are all set: the final-block flag, then the reserved type 3.
  cases.push_back({"block type 3", std::string("\x07", 1), "bad Deflate64 block type"});
  cases.push_back({"stored length check", std::string("\x01\x05\x00\x05\x00hello", 10),
                   "bad Deflate64 stored block length"});
  // Dynamic block whose code length code is over-subscribed (every length 1).
  cases.push_back({"over-subscribed code",
                   std::string("\x05\xe0\x93\x24\x49\x92\x24\x49\x92\x00", 10),
                   "bad Deflate64 code lengths"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The original text does not matter, because decoding has to fail first. The message is
    // checked as well as the kind, so that a later mismatch of size or CRC cannot pass for the
    // expected refusal.
    auto r = inflate64_entry(c.stream, "whatever");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Corrupt) << describe(r.error());
    EXPECT_NE(r.error().message.find(c.message), std::string::npos) << describe(r.error());
  }
}

TEST(ZipReader, ReadsZip64Records) {
  const std::string data = sample(100 * 1024, 11);
  ZipWriter writer(/*zip64=*/true);
  EntryOptions descriptor;
  descriptor.data_descriptor = true;
  EntryOptions zstd;
  zstd.method = kMethodZstd;
  writer.add("a.txt", data);
  writer.add("b.txt", data, descriptor);
  writer.add("c.txt", data, zstd);
  const std::string archive = writer.finish("comment");
  // Without the Zip64 end record and its locator in the bytes, the test would be reading a classic
  // archive and prove nothing.
  ASSERT_NE(archive.find(std::string("PK\x06\x06", 4)), std::string::npos);
  ASSERT_NE(archive.find(std::string("PK\x06\x07", 4)), std::string::npos);

  auto reader = Reader::open_memory(archive);
  ASSERT_TRUE(reader) << describe(reader.error());
  ASSERT_EQ(reader->entries().size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(reader->entries()[i].name);
    EXPECT_EQ(reader->entries()[i].size, data.size());
    auto content = reader->read_all(i, kLimit);
    ASSERT_TRUE(content) << describe(content.error());
    EXPECT_TRUE(*content == data);
  }
  EXPECT_GT(reader->entries()[2].local_header_offset, 0u);
}

// The classic end record counts entries in 16 bits. With 70,001 entries a reader that kept to that
// field could see at most 65,535, or 4,465 if the count had wrapped.
TEST(ZipReader, ReadsMoreEntriesThanTheClassicCountHolds) {
  constexpr std::size_t kCount = 70000;
  ZipWriter writer;
  EntryOptions stored;
  stored.method = kMethodStored;
  for (std::size_t i = 0; i < kCount; ++i) writer.add("f" + std::to_string(i), "", stored);
  writer.add("last", "the end", stored);
  const std::string archive = writer.finish();
  auto reader = Reader::open_memory(archive);
  ASSERT_TRUE(reader) << describe(reader.error());
  ASSERT_EQ(reader->entries().size(), kCount + 1);
  // The entry added after the others is found and read, so the directory was followed to its end.
  auto last = reader->find("last");
  ASSERT_TRUE(last.has_value());
  auto content = reader->read_all(*last, kLimit);
  ASSERT_TRUE(content) << describe(content.error());
  EXPECT_EQ(*content, "the end");
}

TEST(ZipReader, ReportsUnixModesLinksDirectoriesAndSpecialFiles) {
  ZipWriter writer;
  writer.add_directory("bin/");
  EntryOptions tool;
  // The leading 0100000 marks a regular file and 04000 is the setuid bit. The mode must come back
  // whole, and the entry must not count as special because of that bit.
  tool.unix_mode = 0104755;  // setuid executable
  writer.add("bin/tool", "#!/bin/sh\n", tool);
  writer.add_symlink("bin/link", "/etc/passwd");
  EntryOptions fifo;
  fifo.method = kMethodStored;
  // The type bits 010000 mark a named pipe, the one special file in this archive.
  fifo.unix_mode = 010644;
  writer.add("pipe", "", fifo);
  // No Unix mode is set here, and the reader must then report none instead of inventing a default.
  EntryOptions dos;
  dos.method = kMethodStored;
  writer.add("readme.txt", "hello", dos);
  // A final backslash counts as a separator too, so this entry is a folder.
  writer.add("win\\dir\\", "", dos);
  // Folder attributes on names without a final separator: files all the same.
  EntryOptions dos_folder = dos;
  dos_folder.folder_attribute = true;
  writer.add("bin/notes.exe", "binary", dos_folder);
  EntryOptions unix_folder;
  unix_folder.unix_mode = 040755;
  writer.add("lib/data.bin", "data", unix_folder);
  const std::string archive = writer.finish();
  auto reader = Reader::open_memory(archive);
  ASSERT_TRUE(reader) << describe(reader.error());
  const auto& e = reader->entries();
  // Entries keep the order in which they were added, and the indexes below depend on it.
  ASSERT_EQ(e.size(), 8u);

  EXPECT_TRUE(e[0].is_directory());
  EXPECT_EQ(e[0].unix_mode(), 040755u);
  EXPECT_FALSE(e[1].is_directory());
  EXPECT_EQ(e[1].unix_mode(), 0104755u);
  EXPECT_FALSE(e[1].is_symlink());
  EXPECT_FALSE(e[1].is_special());
  EXPECT_TRUE(e[2].is_symlink());
  EXPECT_FALSE(e[2].is_special());
  // A link's target is stored as the entry's content and is read like any other.
  EXPECT_EQ(reader->read_all(2, kLimit).value(), "/etc/passwd");
  EXPECT_TRUE(e[3].is_special());
  EXPECT_FALSE(e[4].unix_mode().has_value());
  EXPECT_FALSE(e[4].is_directory());
  EXPECT_FALSE(e[4].is_symlink());
  EXPECT_TRUE(e[5].is_directory());
  // Confirms that the folder attribute did reach the reader, so the next check shows that the name
  // outweighs it.
  EXPECT_EQ(e[6].external_attributes & 0x10u, 0x10u);
  EXPECT_FALSE(e[6].is_directory());
  // The Unix folder mode is likewise reported unchanged while the name decides what the entry is.
  EXPECT_EQ(e[7].unix_mode(), 040755u);
  EXPECT_FALSE(e[7].is_directory());
}

// The first two names differ from the wanted one by a folder in front and by letter case. A search
// that ignored either would return index 0 or 1 instead of 2.
TEST(ZipReader, FindsEntriesByExactName) {
  ZipWriter writer;
  writer.add("sub/service.manifest.json", "{}");
  writer.add("Service.Manifest.json", "{}");
  writer.add("service.manifest.json", "{\"id\":1}");
  const std::string archive = writer.finish();
  auto reader = Reader::open_memory(archive);
  ASSERT_TRUE(reader) << describe(reader.error());
  EXPECT_EQ(reader->find("service.manifest.json"), std::optional<std::size_t>(2));
  EXPECT_EQ(reader->find("service.manifest"), std::nullopt);
  EXPECT_EQ(reader->find(""), std::nullopt);
}

TEST(ZipReader, RefusesDamagedEntriesWithEveryMethod) {
  const std::string data = sample(200 * 1024, 3);
  for (const MethodCase& c : method_cases()) {
    {
      SCOPED_TRACE(std::string(c.label) + ": bad CRC");
      EntryOptions o = c.options;
      // The data itself decodes without error, so the comparison with the recorded CRC is what has
      // to fail.
      o.crc = 0x12345678;
      ZipWriter writer;
      writer.add("bin/app", data, o);
      const std::string archive = writer.finish();
      auto r = Reader::open_memory(archive).value().read_all(0, kLimit);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, ErrorKind::Corrupt);
      EXPECT_EQ(r.error().display(), "zip: CRC mismatch in bin/app");
    }
    {
      // The compressed bytes stop early while the headers agree with each other.
      SCOPED_TRACE(std::string(c.label) + ": truncated data");
      std::string compressed = test_support::compress(data, c.options);
      // Keeps two thirds of the compressed bytes.
      compressed.resize(compressed.size() * 2 / 3);
      ZipWriter writer;
      writer.add_raw("bin/app", compressed, data, c.options);
      const std::string archive = writer.finish();
      auto r = Reader::open_memory(archive).value().read_all(0, kLimit);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, ErrorKind::Corrupt) << describe(r.error());
    }
    // One byte less makes the data outgrow its declared size, and one byte more makes it end too
    // early. Both are damage, not a limit that was exceeded.
    for (std::uint64_t size : {data.size() - 1, data.size() + 1}) {
      SCOPED_TRACE(std::string(c.label) + ": declared size " + std::to_string(size));
      EntryOptions o = c.options;
      o.size = size;
      ZipWriter writer;
      writer.add("bin/app", data, o);
      const std::string archive = writer.finish();
      auto r = Reader::open_memory(archive).value().read_all(0, kLimit);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, ErrorKind::Corrupt) << describe(r.error());
    }
  }
}

// The headers lie about sizes or announce encryption, yet the archive opens; the refusal belongs
// to the extraction of that entry. Where the limit is lower than the declared size the kind is
// TooLarge, and a size that contradicts the data gives Corrupt.
TEST(ZipReader, RefusesHostileHeaders) {
  const std::string data = sample(10 * 1024, 5);
  struct Case {
    const char* label;
    EntryOptions options;
    std::uint64_t max_size;
    ErrorKind kind;
  };
  // Applies one change to default options, so that a table row shows just what is hostile about
  // it.
  auto options = [](auto change) {
    EntryOptions o;
    change(o);
    return o;
  };
  const Case cases[] = {
      {"declared size 2^64-1", options([](EntryOptions& o) { o.size = kNoLimit; }), kLimit,
       ErrorKind::TooLarge},
      // Without a limit the size still drives no allocation: the data simply ends too soon.
      {"declared size 2^64-1, no limit", options([](EntryOptions& o) { o.size = kNoLimit; }),
       kNoLimit, ErrorKind::Corrupt},
      {"compressed size 2^64-1", options([](EntryOptions& o) { o.compressed_size = kNoLimit; }),
       kLimit, ErrorKind::Format},
      {"compressed size past the directory",
       options([](EntryOptions& o) { o.compressed_size = 1u << 20; }), kLimit, ErrorKind::Format},
      {"stored sizes differ", options([](EntryOptions& o) {
         o.method = kMethodStored;
         o.size = 10;
       }),
       kLimit, ErrorKind::Corrupt},
      {"encrypted", options([](EntryOptions& o) { o.encrypted_flag = true; }), kLimit,
       ErrorKind::Encrypted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A size of 2^64-1 fits only in the 64-bit fields of Zip64.
    ZipWriter writer(/*zip64=*/true);
    // A sound entry beside the bad one, read at the end to show that one bad header does not spoil
    // the archive.
    writer.add("first", "ok");
    writer.add("bin/app", data, c.options);
    const std::string archive = writer.finish();
    auto reader = Reader::open_memory(archive);
    ASSERT_TRUE(reader) << describe(reader.error());
    // Counts what reaches the sink before the failure: whatever size is declared, it may not
    // exceed the real data.
    std::uint64_t delivered = 0;
    auto r = reader->extract(
        1,
        [&](std::string_view chunk) {
          delivered += chunk.size();
          return true;
        },
        c.max_size);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind) << describe(r.error());
    EXPECT_LE(delivered, data.size());
    // The other entry stays readable.
    EXPECT_EQ(reader->read_all(0, kLimit).value(), "ok");
  }

  // Encryption shows in the directory and already fails the check.
  ZipWriter writer;
  writer.add("secret", data, options([](EntryOptions& o) { o.encrypted_flag = true; }));
  const std::string archive = writer.finish();
  auto reader = Reader::open_memory(archive);
  ASSERT_TRUE(reader);
  EXPECT_TRUE(reader->entries()[0].encrypted);
  ASSERT_FALSE(reader->check(0));
  EXPECT_EQ(reader->check(0).error().kind, ErrorKind::Encrypted);
  EXPECT_EQ(reader->check(0).error().display(), "zip: secret is encrypted");

  // A method this reader lacks (6: implode).
  ZipWriter implode;
  // The archive opens although the method is unknown; reading the entry is what reports it.
  implode.add_raw("old", "xx", "yy", options([](EntryOptions& o) { o.method = 6; }));
  const std::string old = implode.finish();
  auto r = Reader::open_memory(old).value().read_all(0, kLimit);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Unsupported);
}

TEST(ZipReader, StopsAZipBombAtTheLimit) {
  const std::string zeros(32u << 20, '\0');
  EntryOptions fast;
  // The lowest compression level is enough here, as the next check confirms.
  fast.level = 1;
  const std::string bomb = test_support::compress(zeros, fast);
  // Makes sure that the input is a bomb at all: 32 MiB of output from less than 200 KiB.
  ASSERT_LT(bomb.size(), 200u * 1024);

  struct Case {
    const char* label;
    std::uint64_t declared;
    std::uint64_t max_size;
    ErrorKind kind;
    // The most bytes the sink may have received by the time of the refusal.
    std::uint64_t most_delivered;
  };
  const Case cases[] = {
      // An honest size over the limit fails before any byte is decoded.
      {"declared size over the limit", zeros.size(), 1u << 20, ErrorKind::TooLarge, 0},
      // A small declared size stops decoding as soon as the data grows past it.
      {"declared size a lie", 1u << 20, 8u << 20, ErrorKind::Corrupt, 1u << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EntryOptions o;
    o.size = c.declared;
    ZipWriter writer;
    // The same compressed bytes serve both rows; just the declared size differs. In the second row
    // the declared 1 MiB passes the 8 MiB limit, so the reader has to stop at the declared size
    // and not at the limit.
    writer.add_raw("bomb", bomb, zeros, o);
    const std::string archive = writer.finish();
    auto reader = Reader::open_memory(archive);
    ASSERT_TRUE(reader);
    std::uint64_t delivered = 0;
    auto r = reader->extract(
        0,
        [&](std::string_view chunk) {
          delivered += chunk.size();
          return true;
        },
        c.max_size);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind) << describe(r.error());
    EXPECT_LE(delivered, c.most_delivered);
  }
}

TEST(ZipReader, StopsWhenTheSinkSaysSo) {
  const std::string data = sample(300 * 1024);
  ZipWriter writer;
  writer.add("big", data);
  const std::string archive = writer.finish();
  auto reader = Reader::open_memory(archive);
  ASSERT_TRUE(reader);
  // The sink accepts the first piece and refuses the second. The content is 300 KiB and pieces
  // hold at most 256 KiB, so a second piece is certain to come, and a count of exactly 2 shows
  // that the sink was not called again after refusing.
  int calls = 0;
  auto r = reader->extract(
      0, [&](std::string_view) { return ++calls < 2; }, kLimit);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Sink);
  EXPECT_EQ(calls, 2);
}

TEST(ZipReader, CapsDecoderMemory) {
  const std::string data = sample(50 * 1024);
  {
    // An LZMA header asking for a 4 GiB dictionary: the dictionary is cut to the entry's size.
    EntryOptions lzma;
    lzma.method = kMethodLzma;
    std::string compressed = test_support::compress(data, lzma);
    // In a ZIP entry the LZMA data starts with four bytes of version and property size, then one
    // byte of coding parameters. The dictionary size is the four bytes after those, at offset 5.
    compressed.replace(5, 4, "\xff\xff\xff\xff");
    ZipWriter writer;
    writer.add_raw("lzma", compressed, data, lzma);
    const std::string archive = writer.finish();
    auto r = Reader::open_memory(archive).value().read_all(0, kLimit);
    ASSERT_TRUE(r) << describe(r.error());
    EXPECT_TRUE(*r == data);
  }
  {
    // A Zstandard frame whose window is larger than the cap.
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    // A window of 2^28 bytes is 256 MiB, though the data is just 50 KiB: the refusal comes from
    // what the frame asks for and not from its content.
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, 28);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 1);
    // With the size left unknown, the encoder has no reason to choose a window that fits the data.
    ZSTD_CCtx_setPledgedSrcSize(cctx, ZSTD_CONTENTSIZE_UNKNOWN);
    std::string compressed(ZSTD_compressBound(data.size()), '\0');
    // Fed in two calls so that the encoder cannot shrink the window to the data's size.
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    ZSTD_outBuffer out{compressed.data(), compressed.size(), 0};
    ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_continue);
    ZSTD_inBuffer none{nullptr, 0, 0};
    std::size_t rc = ZSTD_compressStream2(cctx, &out, &none, ZSTD_e_end);
    ZSTD_freeCCtx(cctx);
    // Zero means that the frame was completely written out; any other value would leave a cut
    // frame, which could fail for the wrong reason.
    ASSERT_EQ(rc, 0u);
    compressed.resize(out.pos);
    EntryOptions zstd;
    zstd.method = kMethodZstd;
    ZipWriter writer;
    writer.add_raw("zstd", compressed, data, zstd);
    const std::string archive = writer.finish();
    auto r = Reader::open_memory(archive).value().read_all(0, kLimit);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::TooLarge) << describe(r.error());
  }
  {
    // An XZ block whose LZMA2 dictionary (4 GiB) is over the memory limit; the block header's
    // CRC is made right again so that only the limit refuses it.
    EntryOptions xz;
    xz.method = kMethodXz;
    std::string compressed = test_support::compress(data, xz);
    const std::size_t block = 12;  // after the stream header
    // The cast to unsigned keeps bytes from 0x80 up from turning negative in the arithmetic below.
    auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(compressed[at]); };
    // The first byte holds the header's size in units of four bytes, less one: a value of 2 means
    // 12 bytes.
    const std::size_t header_size = (byte(block) + 1) * 4;
    const std::uint8_t flags = byte(block + 1);
    ASSERT_EQ(flags & 3, 0);  // one filter
    std::size_t at = block + 2;
    for (int size_field : {0x40, 0x80}) {  // compressed and uncompressed sizes, when present
      if (flags & size_field) {
        while (byte(at) & 0x80) ++at;
        // A size is a chain of bytes in which the high bit means that another follows, so this
        // steps over the last one.
        ++at;
      }
    }
    ASSERT_EQ(byte(at), 0x21);      // LZMA2
    ASSERT_EQ(byte(at + 1), 0x01);  // one byte of properties: the dictionary size
    // The size is a one-byte code, and 40 is the highest one defined.
    compressed[at + 2] = 40;
    // The CRC covers the header without its own last four bytes, where the loop below stores it,
    // lowest byte first.
    std::uint32_t crc = static_cast<std::uint32_t>(
        crc32_z(0, reinterpret_cast<const Bytef*>(compressed.data() + block), header_size - 4));
    for (int i = 0; i < 4; ++i) {
      compressed[block + header_size - 4 + i] = static_cast<char>((crc >> (8 * i)) & 0xff);
    }
    ZipWriter writer;
    writer.add_raw("xz", compressed, data, xz);
    const std::string archive = writer.finish();
    auto r = Reader::open_memory(archive).value().read_all(0, kLimit);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::TooLarge) << describe(r.error());
  }
}

TEST(ZipReader, RefusesBytesThatAreNotAnArchive) {
  // Builds a 22-byte end record by hand, so that each field can contradict the file around it. The
  // count is written twice, for this disk and for the whole archive, and the comment length is
  // zero.
  auto end_record = [](std::uint16_t disk, std::uint16_t count, std::uint32_t size,
                       std::uint32_t offset) {
    std::string r("PK\x05\x06", 4);
    // Takes values up to 0xffff, lowest byte first; the 32-bit fields are therefore passed as two
    // halves.
    auto put16 = [&](std::uint32_t v) {
      r += static_cast<char>(v & 0xff);
      r += static_cast<char>(v >> 8);
    };
    put16(disk);
    put16(0);
    put16(count);
    put16(count);
    put16(size & 0xffff);
    put16(size >> 16);
    put16(offset & 0xffff);
    put16(offset >> 16);
    put16(0);
    return r;
  };
  struct Case {
    const char* label;
    std::string bytes;
    ErrorKind kind;
  };
  // The count 0xfffe is one below the value that refers to Zip64, so it must be taken at its word
  // and found impossible. The truncated record is one byte short, with filler in front so that the
  // file as a whole is long enough for a record.
  const Case cases[] = {
      {"empty", "", ErrorKind::Format},
      {"text", "this is not a zip archive at all, only some words", ErrorKind::Format},
      {"noise", sample(4096, 99).substr(2000), ErrorKind::Format},
      {"huge entry count, empty directory", end_record(0, 0xfffe, 0, 0), ErrorKind::Format},
      {"directory out of bounds", end_record(0, 1, 1000, 5), ErrorKind::Format},
      {"second disk", end_record(1, 0, 0, 0), ErrorKind::Unsupported},
      {"truncated end record", std::string(30, 'x') + end_record(0, 0, 0, 0).substr(0, 20) + "\x05",
       ErrorKind::Format},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = Reader::open_memory(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind) << describe(r.error());
  }
  // An empty archive is an archive.
  auto empty = Reader::open_memory(end_record(0, 0, 0, 0));
  ASSERT_TRUE(empty) << describe(empty.error());
  EXPECT_TRUE(empty->entries().empty());

  auto missing = Reader::open_file("/nonexistent/archive.zip");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::Io);
  // A folder exists and may even open, but it cannot be read as a file, so it is an input error
  // and not a bad archive.
  auto folder = Reader::open_file(std::filesystem::temp_directory_path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind, ErrorKind::Io);
}

TEST(ZipReader, FindsTheEndRecordBehindACommentHoldingASignature) {
  // A search from the end of the file meets the false signature before the real record. Read from
  // there, the comment length would be zero with nine bytes still to come, so that record would
  // not end where the file does.
  ZipWriter writer;
  writer.add("a", "alpha");
  // Read as an end record, the signature in the comment would announce an empty archive.
  const std::string archive =
      writer.finish("note " + std::string("PK\x05\x06", 4) + " inside" + std::string(20, '\0'));
  auto reader = Reader::open_memory(archive);
  ASSERT_TRUE(reader) << describe(reader.error());
  EXPECT_EQ(reader->read_all(0, kLimit).value(), "alpha");
}

// Offset of the n-th (from 0) occurrence of `signature` in `bytes`.
std::size_t nth(const std::string& bytes, std::string_view signature, int n) {
  // The occurrence must exist: callers add a field's offset to the result without checking it.
  std::size_t at = bytes.find(signature);
  while (n-- > 0) at = bytes.find(signature, at + 1);
  return at;
}

// Each variant patches one field of the second entry. The archive still opens, since its directory
// is readable, and the disagreement with the local header is a Format error once that entry is
// read.
TEST(ZipReader, RefusesLocalHeadersThatDisagreeOrOverlap) {
  ZipWriter writer;
  writer.add("one", "first entry");
  writer.add("two", "second entry");
  const std::string good = writer.finish();
  const std::string central("PK\x01\x02", 4);
  const std::string local("PK\x03\x04", 4);

  std::string renamed = good;
  // The name starts 30 bytes into a local header. The length stays the same, so the letters
  // themselves have to be compared.
  renamed[nth(good, local, 1) + 30] = 'T';  // local name "Two"
  std::string overlapping = good;
  // Bytes 42 to 45 of a directory record give the offset of the local header. Zero sends the
  // second entry to the header of the first.
  overlapping.replace(nth(good, central, 1) + 42, 4, std::string(4, '\0'));  // both at 0
  std::string other_method = good;
  // The method sits at byte 8 of a local header.
  other_method[nth(good, local, 1) + 8] = 0;  // stored in the local header only

  for (const auto& [label, bytes] :
       {std::pair{"renamed", renamed}, std::pair{"overlapping", overlapping},
        std::pair{"other method", other_method}}) {
    SCOPED_TRACE(label);
    auto reader = Reader::open_memory(bytes);
    ASSERT_TRUE(reader) << describe(reader.error());
    auto r = reader->read_all(1, kLimit);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Format) << describe(r.error());
  }
}

// Every cut and every flipped byte of a small archive either reads back the original content
// or fails with an error; never anything else.
TEST(ZipReader, SurvivesEveryTruncationAndByteFlip) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"deflate", sample(3000, 1)}, {"stored", "plain"}, {"bzip2", sample(2000, 2)}};
  ZipWriter writer;
  EntryOptions stored;
  stored.method = kMethodStored;
  EntryOptions bzip2;
  bzip2.method = kMethodBzip2;
  writer.add(files[0].first, files[0].second);
  writer.add(files[1].first, files[1].second, stored);
  writer.add(files[2].first, files[2].second, bzip2);
  const std::string good = writer.finish();

  // Opening and reading may both fail here, and neither counts as a test failure; what is
  // forbidden is success with other content. A flip inside a name can leave an entry that matches
  // no file, and its content is then not compared.
  auto read_everything = [&](const std::string& bytes) {
    auto reader = Reader::open_memory(bytes);
    if (!reader) return;
    for (std::size_t i = 0; i < reader->entries().size(); ++i) {
      auto content = reader->read_all(i, kLimit);
      if (!content) continue;
      for (const auto& [name, data] : files) {
        if (name == reader->entries()[i].name) {
          EXPECT_TRUE(*content == data) << name;
        }
      }
    }
  };
  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    SCOPED_TRACE("cut to " + std::to_string(cut));
    read_everything(good.substr(0, cut));
  }
  for (std::size_t at = 0; at < good.size(); ++at) {
    SCOPED_TRACE("flip at " + std::to_string(at));
    std::string bad = good;
    // XOR with a value other than zero changes the byte whatever it was, so no round tests the
    // intact archive.
    bad[at] = static_cast<char>(bad[at] ^ 0x5a);
    read_everything(bad);
  }
}

// Covers both move construction and move assignment.
TEST(ZipReader, StaysUsableAfterAMove) {
  ZipWriter writer;
  writer.add("a", "alpha");
  const std::string archive = writer.finish();
  TempFile file(archive);
  auto opened = Reader::open_file(file.path());
  ASSERT_TRUE(opened);
  Reader moved(std::move(opened).value());
  auto other = Reader::open_memory(archive);
  ASSERT_TRUE(other);
  Reader assigned = std::move(other).value();
  // Replaces a reader over memory with one over a file, so the old source has to be given up and
  // the file carried along for the read below to work.
  assigned = std::move(moved);
  EXPECT_EQ(assigned.read_all(0, kLimit).value(), "alpha");
}

}  // namespace
}  // namespace platform::zip
