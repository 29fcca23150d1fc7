/*
 * Signs package checksums, writes the signatures as text lines and reads them back into the same
 * kind of map. The map's order is the order of the written lines, and one line of another form
 * makes read_signatures refuse the whole file.
 */
#include "signatures.h"

#include <fstream>

namespace market_server {

namespace {

// Upper-case digits are refused: catalog looks signatures up by the exact text, and its checksums
// are lower-case.
bool is_checksum(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

platform::Result<Signatures, std::string> sign_all(const std::vector<std::string>& checksums,
                                                   const platform::ed25519::SigningKey& key) {
  Signatures out;
  for (const std::string& checksum : checksums) {
    std::string signature = key.sign_base64(checksum);
    if (signature.empty()) return platform::err("cannot sign " + checksum);
    out[checksum] = std::move(signature);
  }
  return out;
}

platform::Result<void, std::string> write_signatures(const std::filesystem::path& file,
                                                     const Signatures& signatures) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  for (const auto& [checksum, signature] : signatures) out << checksum << ' ' << signature << '\n';
  // Closing writes out what is still buffered, so a full disk may show only now. A file that could
  // not be opened is caught by the same test.
  out.close();
  if (!out) return platform::err(file.string() + ": cannot be written");
  return {};
}

platform::Result<Signatures, std::string> read_signatures(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return platform::err(file.string() + ": cannot be read");
  Signatures out;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    const std::size_t space = line.find(' ');
    const std::string_view whole = line;
    if (space == std::string::npos || !is_checksum(whole.substr(0, space)) ||
        !platform::ed25519::parse_signature(whole.substr(space + 1))) {
      return platform::err(file.string() + ": line " + std::to_string(number) +
                           " is not \"<checksum> <signature>\"");
    }
    // A checksum listed twice keeps the later signature.
    out[line.substr(0, space)] = line.substr(space + 1);
  }
  if (in.bad()) return platform::err(file.string() + ": cannot be read");
  return out;
}

}  // namespace market_server
