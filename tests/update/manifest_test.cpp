/*
 * Tests the manifest rules without a network: decoding the JSON text, verifying its signature with
 * the built-in key, and deciding whether a version is newer. Most tests are tables of inputs with
 * the expected fields, error or answer. The signature tests start from a manifest that verifies
 * and change one thing at a time, so a refusal can be put down to that change. The Ed25519
 * functions beneath are also checked directly, against a published vector and an altered
 * signature.
 */
#include "update/manifest.h"
#include "base/encoding.h"
#include "update/crypto.h"
#include "update/support.h"

#include <gtest/gtest.h>

namespace {

using testsupport::signedManifest;
using testsupport::testKey;
using update::decodeManifest;
using update::manifest;

// As long as a SHA-256 in hex and made of letters only, so changing its case changes each
// character.
const std::string kSha = std::string(64, 'a');

TEST(DecodeManifest, ReadsTheFirstValueOnly) {
  struct Case {
    const char* name;
    std::string doc;
    std::string version, url, sha256, sig;
  };
  // Fields that the document does not set are expected empty. Bytes C5 BF are the UTF-8 form of
  // the long s, which folds to "s" in member names. The number 1e999 is too large for a double but
  // sits in an unknown member, so it must not fail the document.
  const Case cases[] = {
      {"plain", R"({"version":"1.2","url":"a.exe","sha256":"ab","sig":"c2ln"})", "1.2", "a.exe",
       "ab", "c2ln"},
      {"member names in any case", R"({"VERSION":"1","Url":"u","SHA256":"s","sIg":"g"})", "1", "u",
       "s", "g"},
      {"long s folds to s", "{\"\xC5\xBFig\":\"g\",\"\xC5\xBFha256\":\"h\"}", "", "", "h", "g"},
      {"unknown members ignored, nested too",
       R"({"x":{"version":"no","y":[1,2,{"url":3}]},"version":"2","n":1e999,"b":true})", "2", "",
       "", ""},
      {"later duplicate wins in any case", R"({"version":"a","Version":"b","version":"c"})", "c",
       "", "", ""},
      {"exact and folded both count, in order", R"({"version":"a","VERSION":"b"})", "b", "", "",
       ""},
      {"null leaves a field alone", R"({"version":"a","version":null,"url":null})", "a", "", "",
       ""},
      {"a null document is an empty manifest", "null", "", "", "", ""},
      {"anything after the value is ignored", "{\"version\":\"1\"} trailing {garbage", "1", "", "",
       ""},
      {"escapes are decoded", R"({"version":"0.3.\u0033","url":"a\/b"})", "0.3.3", "a/b", "", ""},
      {"leading white space", " \r\n\t{\"version\":\"1\"}", "1", "", "", ""},
  };
  for (const Case& c : cases) {
    auto m = decodeManifest(c.doc);
    ASSERT_TRUE(m.ok()) << c.name << ": " << m.error().message();
    EXPECT_EQ(m->Version, c.version) << c.name;
    EXPECT_EQ(m->URL, c.url) << c.name;
    EXPECT_EQ(m->SHA256, c.sha256) << c.name;
    EXPECT_EQ(m->Sig, c.sig) << c.name;
  }
}

TEST(DecodeManifest, RefusesWhatIsNotAManifest) {
  struct Case {
    const char* name;
    std::string doc;
  };
  // A known field takes a string or null, nothing else. At the top level only an object or null
  // will do, and text that ends inside the value is an error even if some fields were already
  // complete.
  const Case cases[] = {
      {"empty", ""},
      {"white space only", "  \n"},
      {"cut short", R"({"version":"1","url":"a)"},
      {"syntax", R"({"version" "1"})"},
      {"array", R"(["version"])"},
      {"string", R"("version")"},
      {"number", "12"},
      {"field of another type", R"({"version":1})"},
      {"field holding an object", R"({"sig":{"a":"b"}})"},
      {"field holding an array", R"({"url":["a"]})"},
      {"bool field", R"({"sha256":true})"},
      {"comment", "{/* c */\"version\":\"1\"}"},
      {"trailing comma", R"({"version":"1",})"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(decodeManifest(c.doc).ok()) << c.name;
  }
}

TEST(DecodeManifest, OnlyTheFirst64KiBAreRead) {
  const std::string head = "{\"version\":\"1\",\"pad\":\"";
  const std::string tail = "\"}";
  std::string fits =
      head + std::string(update::kMaxManifestBytes - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(fits.size(), update::kMaxManifestBytes);
  EXPECT_TRUE(decodeManifest(fits).ok());
  // Bytes past the limit are cut off, which is harmless once the value is complete.
  EXPECT_TRUE(decodeManifest(fits + "   more after the value").ok());

  // One "x" more than in "fits" moves the brace just past the limit, leaving an object without its
  // end.
  std::string tooLong = head + std::string(fits.size() - head.size() - tail.size() + 1, 'x') + tail;
  EXPECT_FALSE(decodeManifest(tooLong).ok());
}

TEST(VerifyManifest, SignatureCoversVersionAndChecksumExactly) {
  const auto key = testKey();
  auto good = decodeManifest(signedManifest(key, "0.3.3", "t.exe", kSha));
  ASSERT_TRUE(good.ok());
  // Proves that the starting point verifies, without which the mismatches below would mean
  // nothing.
  ASSERT_TRUE(update::verifyManifest(*good, key.publicBase64).ok());

  const std::string kMismatch = "the manifest signature does not match";
  struct Case {
    const char* name;
    void (*change)(manifest&);
    std::string error;  // empty: still verifies
  };
  const Case cases[] = {
      {"url changed (not signed)", [](manifest& m) { m.URL = "https://elsewhere/x.exe"; }, ""},
      {"version changed", [](manifest& m) { m.Version = "0.3.4"; }, kMismatch},
      {"sha256 in upper case", [](manifest& m) { m.SHA256 = std::string(64, 'A'); }, kMismatch},
      {"sig not base64", [](manifest& m) { m.Sig = "!!!!"; }, kMismatch},
      {"sig without padding",
       [](manifest& m) {
         // A 64-byte signature encodes to 88 characters ending in "==", so two pops remove exactly
         // the padding.
         m.Sig.pop_back();
         m.Sig.pop_back();
       },
       kMismatch},
      {"sig empty", [](manifest& m) { m.Sig.clear(); }, kMismatch},
      {"sig of 63 bytes",
       [](manifest& m) { m.Sig = base::base64Encode(base::base64Decode(m.Sig)->substr(0, 63)); },
       kMismatch},
      {"sig of 65 bytes",
       [](manifest& m) { m.Sig = base::base64Encode(*base::base64Decode(m.Sig) + "x"); },
       kMismatch},
      {"one bit of sig flipped",
       [](manifest& m) {
         std::string s = *base::base64Decode(m.Sig);
         // Length and encoding stay right, so only the signature check itself can refuse this one.
         s[5] ^= 1;
         m.Sig = base::base64Encode(s);
       },
       kMismatch},
  };
  for (const Case& c : cases) {
    // Each row changes its own copy; otherwise the changes would pile up.
    manifest m = *good;
    c.change(m);
    const base::Status st = update::verifyManifest(m, key.publicBase64);
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << c.name;
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().message(), c.error) << c.name;
    }
  }
}

TEST(VerifyManifest, BuiltInKeyMustBe32BytesOfBase64) {
  const auto key = testKey();
  auto m = decodeManifest(signedManifest(key, "0.3.3", "t.exe", kSha));
  ASSERT_TRUE(m.ok());
  const std::string raw = *base::base64Decode(key.publicBase64);
  // One byte too few, one too many, text that is not base64, and nothing at all must give the same
  // error.
  for (const std::string& bad :
       {base::base64Encode(raw.substr(0, 31)), base::base64Encode(raw + "x"),
        std::string("not base64"), std::string()}) {
    const base::Status st = update::verifyManifest(*m, bad);
    ASSERT_FALSE(st.ok()) << bad;
    EXPECT_EQ(st.error().message(), "bad built-in key") << bad;
  }
  // Another key of the right size is simply a mismatch.
  const base::Status other = update::verifyManifest(*m, testKey(99).publicBase64);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message(), "the manifest signature does not match");
}

// S + L is the same signature to a lax verifier; it must be refused.
TEST(VerifyManifest, NonCanonicalSignatureIsRefused) {
  const auto key = testKey();
  const std::string message = update::signedBytes("0.3.3", kSha);
  // The signature is 64 bytes: R in the first half, the number S in the second, least significant
  // byte first.
  std::string sig = update::ed25519Sign(key.seed, message);
  const std::string pub = *base::base64Decode(key.publicBase64);
  // It verifies before the change, so the refusal further down is due to the added L alone.
  ASSERT_TRUE(update::ed25519Verify(pub, message, sig));

  // L = 2^252 + 27742317777372353535851937790883648493, little-endian.
  static const std::uint8_t kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                      0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                      0,    0,    0,    0,    0,    0,    0,    0,
                                      0,    0,    0,    0,    0,    0,    0,    0x10};
  unsigned carry = 0;
  // Adds L to S byte by byte, lowest first, in place. For example 0xff + 0xed gives 0x1ec: 0xec is
  // stored and 1 carried. The cast to uint8_t keeps a signed char from entering the sum as a
  // negative number.
  for (int i = 0; i < 32; ++i) {
    const unsigned v = static_cast<std::uint8_t>(sig[32 + i]) + kL[i] + carry;
    sig[32 + i] = static_cast<char>(v & 0xff);
    carry = v >> 8;
  }
  // S is below L, and L is only slightly above 2^252, so the sum fits in 32 bytes and nothing is
  // lost.
  ASSERT_EQ(carry, 0u);
  EXPECT_FALSE(update::ed25519Verify(pub, message, sig));

  manifest m{"0.3.3", "t.exe", kSha, base::base64Encode(sig)};
  // The same signature has to be refused one level up too, with the ordinary mismatch message.
  const base::Status st = update::verifyManifest(m, key.publicBase64);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "the manifest signature does not match");
}

TEST(Ed25519, MatchesTheRfc8032TestVector) {
  // RFC 8032 section 7.1, test 2 (one-byte message 0x72).
  const std::string seed = *base::base64Decode("TM0Imyj/ltqdtsNG7BFOD1uKMZ81q6Yk2oz27U+4pvs=");
  EXPECT_EQ(base::hexEncode(update::ed25519PublicKey(seed)),
            "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  // Ed25519 signatures are deterministic, so the output can be compared byte for byte.
  EXPECT_EQ(base::hexEncode(update::ed25519Sign(seed, "\x72")),
            "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
            "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
}

TEST(Newer, ComparesDotSeparatedNumbers) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  };
  // Parts compare as numbers, so 0.3.10 beats 0.3.9 and 01.002 equals 1.2. Missing and empty parts
  // count as 0: 0.3 equals 0.3.0, and 1..2 reads as 1.0.2, above 1.0.1. A number too large for 64
  // bits is held at 9223372036854775807, so it beats the value one below that but not the value
  // itself.
  const Case cases[] = {
      {"0.3.2", "0.3.2", false},
      {"0.3.3", "0.3.2", true},
      {"0.3.2", "0.3.3", false},
      {"0.3", "0.3.0", false},
      {"0.3.0", "0.3", false},
      {"0.3.2", "", true},
      {"", "0.3.2", false},
      {"", "", false},
      {"0.3.10", "0.3.9", true},
      {"1.0", "1", false},
      {"1", "1.0", false},
      {"0.4-beta", "0.3.2", false},
      {"1.0.0.1", "1.0", true},
      {"+1.0", "0.9", true},
      {"-1.0", "0.0", false},
      {"0.-1", "0.0", false},
      {"1..2", "1.0.1", true},
      {"1.x", "1.0", false},
      {"1. 2", "1.0", false},
      {"+", "0", false},
      {"01.002", "1.2", false},
      {"99999999999999999999", "9223372036854775806", true},
      {"99999999999999999999", "9223372036854775807", false},
      {"1.٣", "1.0", false},  // digits outside ASCII are no number
  };
  for (const Case& c : cases) {
    EXPECT_EQ(update::newer(c.a, c.b), c.newer) << '"' << c.a << "\" vs \"" << c.b << '"';
  }
}

}  // namespace
