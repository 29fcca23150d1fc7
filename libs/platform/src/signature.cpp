/*
 * Converts Ed25519 public keys and signatures between raw bytes and base64 text, and signs and
 * verifies messages through OpenSSL's EVP interface. The text parsers go through decode_base64,
 * which encodes its result again and compares, so a value has just one accepted spelling. A
 * SigningKey comes from a PEM file or a fresh key pair, and its signatures leave as base64 that
 * parse_signature can read back for verify.
 */
#include <platform/signature.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <memory>

namespace platform::ed25519 {
namespace {

template <std::size_t N>
std::optional<std::array<unsigned char, N>> decode_fixed(std::string_view text) {
  auto bytes = decode_base64(text, N);
  if (!bytes) return std::nullopt;
  std::array<unsigned char, N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

}  // namespace

// Four characters for each started group of three bytes: 32 bytes give 44, 64 give 88.
// EVP_EncodeBlock also writes a NUL after them, which lands on the string's own terminator and is
// not counted in `n`.
std::string encode_base64(const unsigned char* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3), '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// `size` is the exact byte count wanted, not a limit. For 32 the text must have 44 characters,
// which decode to 33 bytes because EVP_DecodeBlock counts padding as zero bytes; the resize cuts
// that last one off.
std::optional<std::vector<unsigned char>> decode_base64(std::string_view text, std::size_t size) {
  if (text.size() != 4 * ((size + 2) / 3)) return std::nullopt;
  std::vector<unsigned char> out(3 * (text.size() / 4));
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0 || static_cast<std::size_t>(n) < size) return std::nullopt;
  out.resize(size);
  // EVP_DecodeBlock takes padding and stray low bits loosely: only the canonical form of these
  // bytes is accepted, so one key or signature has one spelling.
  if (encode_base64(out.data(), out.size()) != text) return std::nullopt;
  return out;
}

std::optional<PublicKey> parse_public_key(std::string_view base64) {
  return decode_fixed<32>(base64);
}

std::optional<Signature> parse_signature(std::string_view base64) {
  return decode_fixed<64>(base64);
}

// One bad or empty element fails the whole list, so "" and a trailing comma give nullopt, and a
// returned list holds at least one key. Order and duplicates are kept.
std::optional<std::vector<PublicKey>> parse_key_list(std::string_view text) {
  std::vector<PublicKey> keys;
  for (;;) {
    std::size_t comma = text.find(',');
    auto key = parse_public_key(text.substr(0, comma));
    if (!key) return std::nullopt;
    keys.push_back(*key);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return keys;
}

bool verify(const PublicKey& key, std::string_view message, const Signature& signature) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()),
      &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!pkey || !ctx) return false;
  // Ed25519 does its own hashing, so the digest stays null and the message goes in whole, in one
  // call.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

struct SigningKey::Key {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey{nullptr, &EVP_PKEY_free};
};

std::optional<SigningKey> SigningKey::read_pem(const std::filesystem::path& file) {
  std::unique_ptr<FILE, decltype(&std::fclose)> in(std::fopen(file.c_str(), "rb"), &std::fclose);
  if (!in) return std::nullopt;
  auto key = std::make_shared<Key>();
  key->pkey.reset(PEM_read_PrivateKey(in.get(), nullptr, nullptr, nullptr));
  // PEM_read_PrivateKey also loads other key types, such as RSA, which would not fit the fixed key
  // and signature sizes used here.
  if (!key->pkey || EVP_PKEY_get_id(key->pkey.get()) != EVP_PKEY_ED25519) return std::nullopt;
  return SigningKey(std::move(key));
}

std::optional<SigningKey> SigningKey::generate() {
  auto key = std::make_shared<Key>();
  key->pkey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key->pkey) return std::nullopt;
  return SigningKey(std::move(key));
}

PublicKey SigningKey::public_key() const {
  PublicKey out{};
  std::size_t size = out.size();
  EVP_PKEY_get_raw_public_key(key_->pkey.get(), out.data(), &size);
  return out;
}

std::string SigningKey::sign_base64(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  Signature out{};
  std::size_t size = out.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_->pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), out.data(), &size,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    // An empty string means signing failed; a signature has 88 characters.
    return {};
  }
  return encode_base64(out.data(), out.size());
}

}  // namespace platform::ed25519
