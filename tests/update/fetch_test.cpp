/*
 * Fetches signed manifests from a local HTTPS server and checks that fetchManifest returns either
 * a verified manifest or the error of the step that failed. The steps show in the order of the
 * errors: transport and HTTP status, decoding, the built-in key, then the signature. The fixture
 * stores one good manifest, and queries on its URL make the server alter it, redirect or answer
 * with an error status.
 */
#include "base/encoding.h"
#include "update/support.h"
#include "update/update.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace testsupport;

// Nothing is downloaded here, so the hashed text is arbitrary; the checksum only has to be well
// formed.
const std::string kSha = sha256Hex("release");

// A loopback port with nothing listening on it.
int closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, which lets the system pick a free one; getsockname then reads it back. The
  // socket never listens, and closing it leaves a number where connections fail.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class FetchManifest : public testing::Test {
 protected:
  void SetUp() override {
    server_.put("tessaline.json", signedManifest(key_, "0.3.3", "tessaline-0.3.3.exe", kSha));
  }
  update::UpdateChannel channel(const std::string& pathAndQuery) const {
    return {server_.url(pathAndQuery), key_.publicBase64, server_.caFile()};
  }

  UpdateServer server_;
  TestKey key_ = testKey();
};

TEST_F(FetchManifest, VerifiedManifestOrTheStepsError) {
  // The 63 bytes encode to 84 characters with no "=" padding, so decoding succeeds and the length
  // alone is wrong.
  const std::string shortSig =
      base::base64Encode(std::string(63, 'x'));  // valid base64, one byte short
  struct Case {
    const char* name;
    std::string target;
    std::string error;  // empty: verified
  };
  // The URL is not signed, so changing it still verifies. The checksum is signed as text: changing
  // just its letter case breaks the signature, although an upper-case checksum is accepted when it
  // was signed that way.
  const Case cases[] = {
      {"signed manifest", "tessaline.json", ""},
      {"url changed after signing", "tessaline.json?set=url:https://example.test/x.exe", ""},
      {"version changed after signing", "tessaline.json?set=version:0.3.4",
       "the manifest signature does not match"},
      {"sha256 case changed after signing", "tessaline.json?upper=sha256",
       "the manifest signature does not match"},
      {"sig not base64", "tessaline.json?set=sig:***", "the manifest signature does not match"},
      {"sig too short", "tessaline.json?set=sig:" + shortSig,
       "the manifest signature does not match"},
      {"not found", "tessaline.json?status=404", "HTTP 404"},
      {"server error", "tessaline.json?status=500", "HTTP 500"},
      {"no such file", "missing.json", "HTTP 404"},
      {"redirect followed", "x?redirect=" + server_.url("tessaline.json"), ""},
  };
  for (const Case& c : cases) {
    auto m = update::fetchManifest(channel(c.target));
    if (c.error.empty()) {
      ASSERT_TRUE(m.ok()) << c.name << ": " << m.error().message();
      EXPECT_EQ(m->Version, "0.3.3") << c.name;
      EXPECT_EQ(m->SHA256, kSha) << c.name;
    } else {
      ASSERT_FALSE(m.ok()) << c.name;
      EXPECT_EQ(m.error().message(), c.error) << c.name;
    }
  }
}

TEST_F(FetchManifest, RedirectToPlainHttpIsNotFollowed) {
  auto m = update::fetchManifest(
      channel("x?redirect=http://127.0.0.1:" + std::to_string(server_.port()) + "/tessaline.json"));
  ASSERT_FALSE(m.ok());
  // The quoted address is the https one first asked for, which marks this as a failed request and
  // not a bad manifest.
  EXPECT_NE(m.error().message().find("Get \"https://127.0.0.1:"), std::string::npos)
      << m.error().message();
}

TEST_F(FetchManifest, BuiltInKeyIsCheckedOnlyAfterTheManifestDecoded) {
  const std::string raw = *base::base64Decode(key_.publicBase64);
  update::UpdateChannel ch = channel("tessaline.json");
  // One byte short of a 32-byte key. It stays in the channel for the rest of the test, so a
  // different error below proves that an earlier step failed first.
  ch.publicKey = base::base64Encode(raw.substr(0, 31));
  auto m = update::fetchManifest(ch);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message(), "bad built-in key");

  // A manifest that does not decode reports that first.
  server_.put("broken.json", "{\"version\":");
  ch.manifestUrl = server_.url("broken.json");
  m = update::fetchManifest(ch);
  ASSERT_FALSE(m.ok());
  // Only the difference is checked, so the decoder stays free to word its message.
  EXPECT_NE(m.error().message(), "bad built-in key");

  // And an unreachable server reports its transport error first.
  ch.manifestUrl = "https://127.0.0.1:" + std::to_string(closedPort()) + "/tessaline.json";
  m = update::fetchManifest(ch);
  ASSERT_FALSE(m.ok());
  EXPECT_NE(m.error().message().find(ch.manifestUrl), std::string::npos) << m.error().message();
  EXPECT_NE(m.error().message(), "bad built-in key");
}

TEST_F(FetchManifest, UntrustedCertificateIsATransportError) {
  update::UpdateChannel ch = channel("tessaline.json");
  ch.caFile = "/etc/ssl/certs/ca-certificates.crt";  // trusts the world, not the test CA
  auto m = update::fetchManifest(ch);
  ASSERT_FALSE(m.ok());
  // The quoted "Get" prefix belongs to failures of the request itself, before there is a body to
  // decode.
  EXPECT_NE(m.error().message().find("Get \""), std::string::npos) << m.error().message();
}

TEST_F(FetchManifest, BodyIsReadOnlyTo64KiB) {
  const std::string signedDoc = signedManifest(key_, "0.3.3", "t.exe", kSha);
  // Padding in an unknown member pushes the end of the value past 64 KiB.
  const std::string head = signedDoc.substr(0, signedDoc.rfind('}')) + ",\n  \"pad\": \"";
  const std::string tail = "\"\n}\n";
  // With this much padding the closing brace is the 65536th byte.
  const std::size_t fitting = update::kMaxManifestBytes - head.size() - 3;
  server_.put("fits.json", head + std::string(fitting, 'x') + tail);
  // One more "x" makes the brace byte 65537, so the text that is read ends inside the object.
  server_.put("long.json", head + std::string(fitting + 1, 'x') + tail);

  auto fits = update::fetchManifest(channel("fits.json"));
  EXPECT_TRUE(fits.ok()) << fits.error().message();
  auto tooLong = update::fetchManifest(channel("long.json"));
  ASSERT_FALSE(tooLong.ok());
  // The cut must surface as a decoding error, before any signature is looked at.
  EXPECT_NE(tooLong.error().message(), "the manifest signature does not match");

  // Whatever follows the value, however much, is ignored.
  server_.put("trailing.json", signedDoc + std::string(1 << 20, '#'));
  auto trailing = update::fetchManifest(channel("trailing.json"));
  EXPECT_TRUE(trailing.ok()) << trailing.error().message();
}

}  // namespace
