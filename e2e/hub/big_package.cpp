// For the hub's browser tests: packages tools/sample-service as a .vsp, like install_service, with
// COUNT more entries of MIB MiB of zeros each (small once compressed, long to unpack), and
// writes it to PACKAGE for the market server to serve.
// Usage: hub_e2e_big_package PACKAGE.vsp ID VERSION COUNT MIB   (exit 0: written; 2: error)
#include <velmora/manifest.h>
#include <zip_writer.h>

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s PACKAGE.vsp ID VERSION COUNT MIB\n", argv[0]);
    return 2;
  }
  velmora::ServiceManifest manifest;
  manifest.id = argv[2];
  manifest.name = argv[2];
  manifest.description = "Un service au paquet volumineux";
  manifest.icon = "📦";
  manifest.version = argv[3];
  manifest.developer = "Atelier e2e";
  manifest.min_central_version = "0.1.0";
  manifest.binary_name = "sample-service";
  const int count = std::atoi(argv[4]);
  const std::size_t size = std::strtoull(argv[5], nullptr, 10) << 20;

  namespace zip = platform::zip::test_support;
  zip::ZipWriter writer;
  writer.add("service.manifest.json", velmora::to_pretty_json(manifest));
  std::ifstream binary_in(SAMPLE_SERVICE_PATH, std::ios::binary);
  zip::EntryOptions binary;
  binary.unix_mode = 0100644;
  writer.add("bin/sample-service", std::string(std::istreambuf_iterator<char>(binary_in), {}),
             binary);
  // Compressed once: every large entry carries the same bytes, CRC and size.
  zip::EntryOptions zeros_options;
  zeros_options.method = platform::zip::kMethodZstd;
  const std::string zeros(size, '\0');
  const std::string compressed = zip::compress(zeros, zeros_options);
  zeros_options.crc = static_cast<std::uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(zeros.data()), zeros.size()));
  zeros_options.size = zeros.size();
  for (int i = 0; i < count; ++i) {
    writer.add_raw("blobs/" + std::to_string(i) + ".bin", compressed, {}, zeros_options);
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << writer.finish();
  if (!out.flush()) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 2;
  }
  return 0;
}
