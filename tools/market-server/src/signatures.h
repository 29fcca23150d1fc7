// Signatures made ahead of time: a text file of lines "<checksum> <signature>" (the SHA-256 of a
// package in lower-case hex, a space, the base64 Ed25519 signature of that checksum text), made
// where the private key is and served by a market server that never sees the key. Plain file
// work; safe from any thread.
#pragma once

#include <platform/result.h>
#include <platform/signature.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace market_server {

// Signature by checksum.
using Signatures = std::map<std::string, std::string, std::less<>>;

// `key`'s signature of each checksum. Error: OpenSSL could not sign.
platform::Result<Signatures, std::string> sign_all(const std::vector<std::string>& checksums,
                                                   const platform::ed25519::SigningKey& key);

// Writes `signatures` to `file`, one line each in checksum order. Error: the file's path and why.
platform::Result<void, std::string> write_signatures(const std::filesystem::path& file,
                                                     const Signatures& signatures);

// Reads a file write_signatures made. Error: the file cannot be read, or the line number of the
// first line that is not "<64 hex digits> <base64 of a 64-byte signature>".
platform::Result<Signatures, std::string> read_signatures(const std::filesystem::path& file);

}  // namespace market_server
