/*
 * Checks how Config turns its stored key texts into GnuTLS keys: the private key from base64 of
 * SEC 1 DER, the endpoint key from PEM. Real keys are generated once for the suite, and each test
 * stores one encoding of them in a Config and asks for the key back. Successes are judged by
 * comparing public key DER, failures by the message, which tells the decoding step from the
 * parsing step.
 */
#include "pexil/config/config.h"

#include "base/encoding.h"
#include "pexil/config/test_keys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pexil::config {
namespace {

using ::testing::StartsWith;

class KeysTest : public ::testing::Test {
 protected:
  // Generating an RSA key is slow, so both pairs are made once and shared. Tests must only read
  // them, since a change would reach the tests that run later.
  static void SetUpTestSuite() {
    ec_ = new testkeys::KeyPair(testkeys::ecKey());
    rsa_ = new testkeys::KeyPair(testkeys::rsaKey());
  }
  static void TearDownTestSuite() {
    delete ec_;
    delete rsa_;
  }
  Config device;

  static testkeys::KeyPair* ec_;
  static testkeys::KeyPair* rsa_;
};
testkeys::KeyPair* KeysTest::ec_ = nullptr;
testkeys::KeyPair* KeysTest::rsa_ = nullptr;

TEST_F(KeysTest, PrivateKeyFromSec1DerInStandardBase64) {
  device.PrivateKey = base::base64Encode(ec_->privateDer);
  auto key = device.GetEcPrivateKey();
  ASSERT_TRUE(key.ok()) << key.error().message();

  // The key must be the stored one: its public half matches.
  gnutls_pubkey_t pub = nullptr;
  ASSERT_EQ(gnutls_pubkey_init(&pub), 0);
  // This derives the public half from the private key handle, which still belongs to key, so only
  // pub is released below.
  ASSERT_EQ(gnutls_pubkey_import_privkey(pub, key->get(), 0, 0), 0);
  EXPECT_EQ(testkeys::spkiOf(pub), ec_->spkiDer);
  gnutls_pubkey_deinit(pub);
}

TEST_F(KeysTest, PrivateKeyFailures) {
  std::string std64 = base::base64Encode(ec_->privateDer);
  // A length that is not a multiple of 3 so the encoding has padding to drop.
  const std::size_t n = ec_->privateDer.size() - ec_->privateDer.size() % 3 - 2;
  // For a DER of 121 bytes n is 121 - 1 - 2 = 118, one more than a multiple of 3, so the encoding
  // ends in two padding characters for the loop below to remove.
  std::string unpadded = base::base64Encode(ec_->privateDer.substr(0, n));
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  std::string urlSafe = base::base64UrlEncodeRaw(ec_->privateDer);
  std::string mangled = std64;
  // The length and padding stay right, so the character outside the standard alphabet is the only
  // reason for the failure.
  mangled[mangled.size() / 2] = '-';
  struct Case {
    const char* name;
    std::string stored;
    const char* prefix;
  };
  // The prefix shows which step refused the text. Valid base64 of the wrong content, such as an
  // RSA key or the same EC key wrapped in PKCS#8, gets past decoding and must fail in parsing.
  const Case cases[] = {
      {"unpadded", unpadded, "failed to decode private key: "},
      {"url-safe alphabet", urlSafe, "failed to decode private key: "},
      {"stray character", mangled, "failed to decode private key: "},
      {"not DER", base::base64Encode(std::string("hello world!")), "failed to parse private key: "},
      {"empty", "", "failed to parse private key: "},
      {"RSA PKCS#1", base::base64Encode(rsa_->privateDer), "failed to parse private key: "},
      {"EC in PKCS#8", base::base64Encode(ec_->pkcs8Der), "failed to parse private key: "},
      {"truncated SEC 1", base::base64Encode(ec_->privateDer.substr(0, 20)),
       "failed to parse private key: "},
  };
  // If no padding had been dropped the text would still be valid base64 and the first case would
  // not test what it names.
  ASSERT_TRUE(unpadded.size() % 4 != 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    device.PrivateKey = c.stored;
    auto key = device.GetEcPrivateKey();
    ASSERT_FALSE(key.ok());
    EXPECT_THAT(key.error().message(), StartsWith(c.prefix));
  }
}

TEST_F(KeysTest, EndpointKeyFromTheFirstPemBlockWhateverItsLabel) {
  std::string relabelled = ec_->spkiPem;
  // The loop replaces the label in both the BEGIN and the END line. It ends because the new label
  // does not contain the text searched for; 10 is the length of that text.
  for (auto pos = relabelled.find("PUBLIC KEY"); pos != std::string::npos;
       pos = relabelled.find("PUBLIC KEY")) {
    relabelled.replace(pos, 10, "MASQUE ENDPOINT");
  }
  const std::string cases[] = {
      ec_->spkiPem, relabelled, "leading text\n" + ec_->spkiPem + "trailing text\n",
      ec_->spkiPem + rsa_->spkiPem,  // only the first block counts
  };
  for (const auto& pem : cases) {
    SCOPED_TRACE(pem);
    device.EndpointPubKey = pem;
    auto key = device.GetEcEndpointPublicKey();
    ASSERT_TRUE(key.ok()) << key.error().message();
    EXPECT_EQ(testkeys::spkiOf(key->get()), ec_->spkiDer);
  }
}

TEST_F(KeysTest, EndpointKeyFailures) {
  // The armour and the base64 are well formed but the bytes inside are no key, so this gets past
  // PEM decoding and fails in parsing.
  const std::string garbage = "-----BEGIN PUBLIC KEY-----\n" +
                              base::base64Encode(std::string("not a key at all")) +
                              "\n-----END PUBLIC KEY-----\n";
  struct Case {
    std::string pem;
    const char* want;  // whole message, or a prefix ending in ": "
  };
  // The messages follow three stages: no PEM block found, a block that does not parse, and a key
  // that parses but is not EC. In the last case an EC key follows the RSA one and must not be
  // picked instead.
  const Case cases[] = {
      {"", "failed to decode endpoint public key"},
      {"no pem here", "failed to decode endpoint public key"},
      {base::base64Encode(ec_->spkiDer), "failed to decode endpoint public key"},
      {garbage, "failed to parse public key: "},
      {rsa_->spkiPem, "failed to assert public key as ECDSA"},
      {rsa_->spkiPem + ec_->spkiPem, "failed to assert public key as ECDSA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pem);
    device.EndpointPubKey = c.pem;
    auto key = device.GetEcEndpointPublicKey();
    ASSERT_FALSE(key.ok());
    const std::string want = c.want;
    // A trailing space marks a prefix whose remaining detail is not compared; the other messages
    // must match as a whole.
    if (want.back() == ' ') {
      EXPECT_THAT(key.error().message(), StartsWith(want));
    } else {
      EXPECT_EQ(key.error().message(), want);
    }
  }
}

}  // namespace
}  // namespace pexil::config
