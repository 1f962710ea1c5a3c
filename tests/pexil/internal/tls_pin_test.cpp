#include "pexil/internal/tls/tls_pin.h"

#include "masque_fixture.h"

#include <gtest/gtest.h>

namespace pexil::internal {
namespace {

using namespace masquetest;

std::span<const std::uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(PinnedKey, OnlyTheKeyDecides) {
  auto pinnedKey = newKey();
  auto otherKey = newKey();
  auto rsaKey = newKey(GNUTLS_PK_RSA);
  auto pin = publicKeyOf(pinnedKey.get());
  const std::time_t now = std::time(nullptr);

  const std::string valid = selfSigned(pinnedKey.get());
  const std::string expiredOtherName =
      selfSigned(pinnedKey.get(), {"somewhere.else", now - 10 * 86400, now - 86400});
  const std::string notYetValid =
      selfSigned(pinnedKey.get(), {"test", now + 86400, now + 2 * 86400});
  const std::string otherKeyCert = selfSigned(otherKey.get());
  const std::string rsaCert = selfSigned(rsaKey.get());

  struct Case {
    const char* name;
    std::vector<std::string> chain;
    const base::ErrorKind* kind;  // nullptr: accepted
    const char* text;             // part of the error's text
  };
  const Case cases[] = {
      {"the pinned key", {valid}, nullptr, ""},
      {"the pinned key, expired and for another host", {expiredOtherName}, nullptr, ""},
      {"the pinned key, not valid yet", {notYetValid}, nullptr, ""},
      // Only the server's own certificate counts, whatever follows it.
      {"the pinned key first, another behind it", {valid, otherKeyCert}, nullptr, ""},
      {"another ECDSA key", {otherKeyCert}, &kInvalidCertificate, kPinMismatchDetail},
      {"another key first, the pinned key behind it",
       {otherKeyCert, valid},
       &kInvalidCertificate,
       kPinMismatchDetail},
      {"an RSA key", {rsaCert}, &kUnsupportedAlgorithm, "algorithm unimplemented"},
      {"no certificate", {}, nullptr, "no certificates"},
      {"not a certificate", {std::string("\x30\x03\x02\x01\x01", 5)}, nullptr, "x509: malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::span<const std::uint8_t>> certs;
    for (const auto& der : c.chain) certs.push_back(bytesOf(der));
    auto st = checkPinnedKey(certs, pin.get());
    if (c.kind == nullptr && std::string(c.text).empty()) {
      EXPECT_TRUE(st.ok()) << st.error().message();
      continue;
    }
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message().find(c.text), std::string::npos) << st.error().message();
    if (c.kind) {
      EXPECT_TRUE(st.error().is(*c.kind));
    }
  }
}

TEST(PinnedKey, RefusesEverythingWithoutAPin) {
  auto key = newKey();
  const std::string cert = selfSigned(key.get());
  const std::span<const std::uint8_t> certs[] = {bytesOf(cert)};
  auto st = checkPinnedKey(certs, nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().is(kInvalidCertificate));
}

}  // namespace
}  // namespace pexil::internal
