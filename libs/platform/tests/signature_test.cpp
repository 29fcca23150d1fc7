// Ed25519 verification and the strict base64 of keys and signatures, against RFC 8032's
// first two test vectors.
#include <platform/signature.h>

#include <gtest/gtest.h>

#include <string>

namespace platform::ed25519 {
namespace {

// RFC 8032, 7.1, TEST 1 (empty message) and TEST 2 (the one byte 0x72).
constexpr const char* kKey1 = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
// A 64-byte signature takes 88 characters with two padding signs, while a 32-byte key takes 44
// with one.
constexpr const char* kSig1 =
    "5VZDAMNgrHKQhuLMgG6CioSHfx645dl02HPgZSJJAVVfuIIVkKM7rMYeOXAc+bRr0lv18FlbviRlUUFDjnoQCw==";
constexpr const char* kKey2 = "PUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw=";
constexpr const char* kSig2 =
    "kqAJqfDUyrhyDoILX2QlQKKye1QWUD+Ps3YiI+vbadoIWsHkPhWZbkWPNhPQ8R2MOHsurrQwKu6wDSkWErsMAA==";

// The three failing rows each change one thing in vector 1, its key, its message or its signature,
// so a verifier that ignored that input would accept the row.
TEST(Ed25519, VerifiesOnlyTheSignedMessageUnderItsKey) {
  struct Case {
    const char* name;
    const char* key;
    std::string message;
    const char* signature;
    bool valid;
  };
  const Case cases[] = {
      {"vector 1", kKey1, "", kSig1, true},         {"vector 2", kKey2, "\x72", kSig2, true},
      {"other key", kKey2, "", kSig1, false},       {"other message", kKey1, "x", kSig1, false},
      {"other signature", kKey1, "", kSig2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = parse_public_key(c.key);
    auto signature = parse_signature(c.signature);
    // The texts in the table are well formed, so a refusal must come from verify and not from the
    // parsers.
    ASSERT_TRUE(key && signature);
    EXPECT_EQ(verify(*key, c.message, *signature), c.valid);
  }
}

TEST(Ed25519, SigningKeysSignWhatTheirPublicKeysVerify) {
  auto key = SigningKey::generate();
  auto other = SigningKey::generate();
  ASSERT_TRUE(key && other);
  // Reading the signer's text back through the strict parser also proves that it is in the
  // accepted spelling.
  auto signature = parse_signature(key->sign_base64("abc"));
  ASSERT_TRUE(signature);
  EXPECT_TRUE(verify(key->public_key(), "abc", *signature));
  EXPECT_FALSE(verify(other->public_key(), "abc", *signature));
  EXPECT_FALSE(SigningKey::read_pem("/nonexistent/key.pem"));
}

TEST(Ed25519, OneSpellingPerKey) {
  // The 43 characters of a key carry 258 bits, two more than its 32 bytes need. Those two must be
  // zero: the final "o" is 101000, and "p" is 101001, so it would be a second spelling of the same
  // key. The last row is proper base64 but decodes to 36 bytes.
  const char* refused[] = {
      "",
      "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo",       // padding missing
      "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo==",     // too long
      "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURp=",      // stray low bits
      "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHUR*=",      // not base64
      "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo=",      // URL alphabet
      " 1qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=",      // white space
      "5VZDAMNgrHKQhuLMgG6CioSHfx645dl02HPgZSJJAVVfuIIV",  // wrong length
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_public_key(text));
  }
  auto key = parse_public_key(kKey1);
  ASSERT_TRUE(key);
  EXPECT_EQ(encode_base64(key->data(), key->size()), kKey1);
  // A key decodes cleanly but has half a signature's length.
  EXPECT_FALSE(parse_signature(kKey1));
}

TEST(Ed25519, KeyLists) {
  auto both = parse_key_list(std::string(kKey1) + "," + kKey2);
  ASSERT_TRUE(both);
  ASSERT_EQ(both->size(), 2u);
  // The list keeps the order of its text.
  EXPECT_EQ(encode_base64((*both)[1].data(), 32), kKey2);
  // These are refused whole: an empty list, an empty item at either end, and a space after the
  // comma.
  for (std::string bad : {std::string(), std::string(kKey1) + ",", "," + std::string(kKey1),
                          std::string(kKey1) + ", " + kKey2}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_key_list(bad));
  }
}

}  // namespace
}  // namespace platform::ed25519
