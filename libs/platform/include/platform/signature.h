// Ed25519 signatures (OpenSSL 3 EVP) and the strict standard base64 their keys and signatures
// are written in: raw 32-byte public keys, 64-byte signatures, padded base64 with no white
// space and no stray bits; and a signing key for publishers (the market server, tests). Pure
// functions and immutable keys: safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::ed25519 {

using PublicKey = std::array<unsigned char, 32>;
using Signature = std::array<unsigned char, 64>;

// The bytes of `text` when it is the one canonical padded base64 form of `size` bytes; else none.
std::optional<std::vector<unsigned char>> decode_base64(std::string_view text, std::size_t size);
std::string encode_base64(const unsigned char* data, std::size_t size);

std::optional<PublicKey> parse_public_key(std::string_view base64);
std::optional<Signature> parse_signature(std::string_view base64);

// A comma-separated list of keys, each as parse_public_key reads it; none when any item does
// not parse or the list is empty.
std::optional<std::vector<PublicKey>> parse_key_list(std::string_view text);

// Whether `signature` is `key`'s signature of `message`.
bool verify(const PublicKey& key, std::string_view message, const Signature& signature);

// A private key: read from a PEM file (as `openssl genpkey -algorithm ed25519` writes it) or
// made at random.
class SigningKey {
 public:
  static std::optional<SigningKey> read_pem(const std::filesystem::path& file);
  static std::optional<SigningKey> generate();

  PublicKey public_key() const;
  // Base64 of the signature of `message`; empty only when OpenSSL fails (out of memory).
  std::string sign_base64(std::string_view message) const;

 private:
  struct Key;
  explicit SigningKey(std::shared_ptr<Key> key) : key_(std::move(key)) {}
  std::shared_ptr<Key> key_;
};

}  // namespace platform::ed25519
