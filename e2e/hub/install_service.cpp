// For the hub's browser tests: packages tools/sample-service as a .vsp (a zip with the manifest
// and bin/sample-service) under the id, name, description and icon given, writes it to PACKAGE,
// then installs that file with the hub's own installer into the services folder under
// LOCALAPPDATA, as the market's install does. Prints the installed id.
// Usage: hub_e2e_install_service PACKAGE.vsp ID NAME DESCRIPTION ICON [PROGRAM]
//   (PROGRAM: another service program to package instead of the sample service, under its own
//   file name; exit 0: installed; 1: the installer refused it; 2: usage or file error)
#include <velmora/manifest.h>
#include <zip_writer.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "service_manager/service_manager.h"

namespace {

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string package(const velmora::ServiceManifest& manifest, const char* program) {
  namespace zip = platform::zip::test_support;
  zip::ZipWriter writer;
  writer.add("service.manifest.json", velmora::to_pretty_json(manifest));
  zip::EntryOptions binary;
  binary.unix_mode = 0100644;  // the installer gives the service's binary its execute bit
  writer.add("bin/" + manifest.binary_name.value_or(""), read_file(program), binary);
  return writer.finish();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    std::fprintf(stderr, "usage: %s PACKAGE.vsp ID NAME DESCRIPTION ICON [PROGRAM]\n", argv[0]);
    return 2;
  }
  velmora::ServiceManifest manifest;
  manifest.id = argv[2];
  manifest.name = argv[3];
  manifest.description = argv[4];
  manifest.icon = argv[5];
  manifest.version = "1.0.0";
  manifest.developer = "Atelier e2e";
  manifest.min_central_version = "0.1.0";
  const char* program = argc == 7 ? argv[6] : SAMPLE_SERVICE_PATH;
  manifest.binary_name = std::filesystem::path(program).filename().string();
  {
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << package(manifest, program);
    if (!out.flush()) {
      std::fprintf(stderr, "cannot write %s\n", argv[1]);
      return 2;
    }
  }
  const std::string bytes = read_file(argv[1]);
  central::service_manager::ServiceManager manager;
  auto installed = manager.install_package(bytes);
  if (!installed) {
    std::fprintf(stderr, "%s\n", installed.error().c_str());
    return 1;
  }
  std::printf("%s\n", installed->c_str());
  return 0;
}
