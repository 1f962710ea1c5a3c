/*
 * Runs the whole sign-in against a FakeRegistrar and a temporary folder, then looks at the calls
 * the registrar recorded, the configuration in memory and the file on disk. The path under test is
 * token check, register, enroll with a new key, then saving the file with no ".new" neighbour left
 * behind. Scripted answers have to be changed before enroll is called. Several tests clear device
 * and load the file again, so that they judge what was saved and not what was left in memory.
 */
#include "enroll/enroll.h"
#include "base/encoding.h"
#include "fake_registrar.h"
#include "pexil/config/config.h"
#include "platform/system.h"
#include "stored_key.h"
#include "support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace {

using enroll_test::FakeRegistrar;
using enroll_test::LogLines;
using enroll_test::storedPublicKeyDer;
using enroll_test::TempDir;

// A failed stat gives 0, which cannot pass for 0600, so a missing file fails the mode checks too.
// The mask drops the file type bits that st_mode also carries.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Members are built in this order: settings and configPath both take their paths from dir, so dir
// has to come first. Each test gets a fresh fixture and with it a registrar without recorded
// calls.
class Enroll : public ::testing::Test {
 protected:
  TempDir dir;
  runtime::Settings settings = enroll_test::testSettings(dir.path());
  std::string configPath = dir.file("device.json");
  FakeRegistrar registrar;
  pexil::config::Config device;
};

TEST_F(Enroll, FillsTheConfigurationFromBothAnswers) {
  LogLines log;
  const std::string token = enroll_test::teamToken(settings);
  ASSERT_TRUE(enroll::enroll("  " + token + "\n", configPath, device, settings, registrar));

  const auto reg = registrar.registerCalls();
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg[0].model, "PC");
  EXPECT_EQ(reg[0].locale, "en_US");
  EXPECT_EQ(reg[0].jwt, token) << "the token is sent trimmed";

  // The ID and token sent here come from the register answer, so the second call depends on the
  // first.
  const auto enr = registrar.enrollCalls();
  ASSERT_EQ(enr.size(), 1u);
  EXPECT_EQ(enr[0].deviceId, "reg-id");
  EXPECT_EQ(enr[0].accessToken, "reg-token");
  const std::string name = enroll::deviceName(platform::hostName());
  EXPECT_EQ(enr[0].deviceName, name);

  // What is kept in memory must be exactly what a later start reads back.
  device = {};
  ASSERT_TRUE(device.LoadConfig(configPath));
  const pexil::config::Config& c = device;
  EXPECT_EQ(c.EndpointV4, "162.159.198.1");
  EXPECT_EQ(c.EndpointV6, "2606:4700:103::1");
  EXPECT_EQ(c.EndpointH2V4, "162.159.198.1");
  EXPECT_EQ(c.EndpointH2V6, "");
  EXPECT_EQ(c.EndpointPubKey, registrar.enrollAnswer.Config.Peers[0].PublicKey);
  // The ID comes from the enroll answer, not from "reg-id", while the token is still the one from
  // registering, as the fake's enroll answer sets none.
  EXPECT_EQ(c.ID, "device-id");
  EXPECT_EQ(c.AccessToken, "reg-token");
  EXPECT_EQ(c.IPv4, "172.16.0.2");
  EXPECT_EQ(c.IPv6, "2606:4700:110:8a36::2");
  // The stored private key is the one whose public half was enrolled.
  EXPECT_EQ(storedPublicKeyDer(device), enr[0].publicKeyDer);
  // Two empty keys would also compare equal, so the match above needs this check.
  EXPECT_FALSE(enr[0].publicKeyDer.empty());

  EXPECT_EQ(modeOf(configPath), 0600u);
  EXPECT_FALSE(platform::pathExists(configPath + ".new"));
  EXPECT_NE(log.all().find("signed in: device \"" + name + "\"\n"), std::string::npos) << log.all();
}

TEST_F(Enroll, EachAttemptMakesANewKey) {
  ASSERT_TRUE(
      enroll::enroll(enroll_test::teamToken(settings), configPath, device, settings, registrar));
  const std::string first = device.PrivateKey;
  ASSERT_TRUE(
      enroll::enroll(enroll_test::teamToken(settings), configPath, device, settings, registrar));
  EXPECT_NE(device.PrivateKey, first);
  const auto enr = registrar.enrollCalls();
  ASSERT_EQ(enr.size(), 2u);
  EXPECT_NE(enr[0].publicKeyDer, enr[1].publicKeyDer);
}

TEST_F(Enroll, EndpointTexts) {
  struct Case {
    std::string v4, v6, wantV4, wantV6;
  };
  // A final ":0" is cut from the IPv4 text, but ":443" and ":00" stay. For IPv6 the leading "["
  // and a final "]:0" are cut independently, so a text with another port loses its opening bracket
  // and keeps the rest, and "[" alone becomes empty.
  const Case cases[] = {
      {"162.159.198.1:0", "[2606:4700:103::1]:0", "162.159.198.1", "2606:4700:103::1"},
      {"162.159.198.1:443", "[2606::1]:443", "162.159.198.1:443", "2606::1]:443"},
      {"162.159.198.1", "2606::1", "162.159.198.1", "2606::1"},
      {"1.2.3.4:00", "2606::1]:0", "1.2.3.4:00", "2606::1"},
      {":0", "[]:0", "", ""},
      {"0", "[", "0", ""},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    registrar.enrollAnswer.Config.Peers[0].Endpoint.V4 = c.v4;
    registrar.enrollAnswer.Config.Peers[0].Endpoint.V6 = c.v6;
    ASSERT_TRUE(
        enroll::enroll(enroll_test::teamToken(settings), configPath, device, settings, registrar))
        << c.v4;
    const pexil::config::Config& got = device;
    EXPECT_EQ(got.EndpointV4, c.wantV4) << c.v4;
    // The IPv4 text fills both fields, whereas the H2 field for IPv6 stays empty even when the
    // answer holds an address.
    EXPECT_EQ(got.EndpointH2V4, c.wantV4) << c.v4;
    EXPECT_EQ(got.EndpointV6, c.wantV6) << c.v6;
    EXPECT_EQ(got.EndpointH2V6, "") << c.v6;
  }
}

TEST_F(Enroll, OnlyTheFirstPeerCounts) {
  pexil::models::Peer second;
  second.PublicKey = "other";
  second.Endpoint.V4 = "9.9.9.9";
  registrar.enrollAnswer.Config.Peers.push_back(second);
  ASSERT_TRUE(
      enroll::enroll(enroll_test::teamToken(settings), configPath, device, settings, registrar));
  EXPECT_EQ(device.EndpointV4, "162.159.198.1");
  EXPECT_NE(device.EndpointPubKey, "other");
}

TEST_F(Enroll, FailuresLeaveNoConfiguration) {
  struct Case {
    const char* name;
    std::function<void(FakeRegistrar&)> script;
    std::string token;
    std::string want;
    std::size_t registerCalls, enrollCalls;
    bool wrapsRefusal;  // the service's error stays reachable as the cause
  };
  // Static storage lets the captureless lambdas below use its address, and the kind outlives the
  // errors that point to it.
  static constexpr base::ErrorKind kRefused{"refused"};
  const std::string good = enroll_test::teamToken(settings);
  // The call counts show how far each attempt got: a bad token stops before the service is asked
  // (0, 0), a refused registration before the key is sent (1, 0), and a missing peer is noticed
  // after both calls (1, 1).
  const Case cases[] = {
      {"not a token", [](FakeRegistrar&) {}, "abc", "this is not a sign-in token", 0, 0, false},
      {"register refused",
       [](FakeRegistrar& r) { r.registerError = base::Error("API errors: no", &kRefused); }, good,
       "Cloudflare refused the sign-in: API errors: no", 1, 0, true},
      {"enroll refused",
       [](FakeRegistrar& r) { r.enrollError = base::Error("API errors: bad key", &kRefused); },
       good, "device key: API errors: bad key", 1, 1, true},
      {"no peers", [](FakeRegistrar& r) { r.enrollAnswer.Config.Peers.clear(); }, good,
       "Cloudflare returned no endpoint", 1, 1, false},
  };
  for (const Case& c : cases) {
    // A fresh fake per row starts the counts at zero and drops the previous row's script.
    FakeRegistrar fake;
    c.script(fake);
    auto st = enroll::enroll(c.token, configPath, device, settings, fake);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
    EXPECT_EQ(st.error().is(kRefused), c.wrapsRefusal) << c.name;
    EXPECT_EQ(fake.registerCalls().size(), c.registerCalls) << c.name;
    EXPECT_EQ(fake.enrollCalls().size(), c.enrollCalls) << c.name;
    EXPECT_FALSE(platform::pathExists(configPath)) << c.name;
  }
}

TEST_F(Enroll, StaleTemporaryFileIsReplaced) {
  {
    std::ofstream stale(configPath + ".new");
    stale << "half a file from a killed run";
  }
  ::chmod((configPath + ".new").c_str(), 0644);
  ASSERT_TRUE(
      enroll::enroll(enroll_test::teamToken(settings), configPath, device, settings, registrar));
  EXPECT_FALSE(platform::pathExists(configPath + ".new"));
  // The leftover file was set to 0644; writing into it without resetting the mode would leave the
  // key readable by others.
  EXPECT_EQ(modeOf(configPath), 0600u);
  device = {};
  ASSERT_TRUE(device.LoadConfig(configPath));
  EXPECT_EQ(device.ID, "device-id");
}

TEST_F(Enroll, ReplacesAnOlderConfiguration) {
  {
    std::ofstream old(configPath);
    old << "{\"id\":\"old\",\"unknown\":\"x\"}\n";
  }
  ASSERT_TRUE(
      enroll::enroll(enroll_test::teamToken(settings), configPath, device, settings, registrar));
  std::ifstream in(configPath);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The saved file is made afresh from the configuration, so a member unknown to it is not carried
  // over.
  EXPECT_EQ(text.find("unknown"), std::string::npos) << text;
  EXPECT_NE(text.find("\"id\": \"device-id\""), std::string::npos) << text;
}

// A device.json that is there but did not load may hold the only copy of a
// device key: the sign-in keeps it under a dated name instead of writing over
// it, whatever state it is in.
TEST_F(Enroll, KeepsAnEarlierFileAsideBeforeWriting) {
  const std::string broken[] = {"", "[]", "\xEF\xBB\xBF{\"id\":\"bom\"}", "{\"id\": 7}",
                                "{\"private_key\":\"trunc"};
  for (const std::string& bytes : broken) {
    SCOPED_TRACE(bytes);
    // A folder per row keeps the files set aside for earlier rows out of the count.
    TempDir own;
    const std::string path = own.file("device.json");
    { std::ofstream(path, std::ios::binary) << bytes; }
    LogLines log;
    ASSERT_TRUE(
        enroll::enroll(enroll_test::teamToken(settings), path, device, settings, registrar));
    std::vector<std::string> kept;
    for (const auto& e : std::filesystem::directory_iterator(own.path())) {
      const std::string name = e.path().filename().string();
      // Everything but the new file is collected, so a leftover ".new" would fail the count as
      // well.
      if (name != "device.json") kept.push_back(name);
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].rfind("device.json.old-", 0), 0u) << kept[0];
    // The time in the name varies, so the length is compared: 16 characters up to "old-" plus 8
    // digits, a dash and 6 digits make 31. The digits themselves are not checked.
    EXPECT_EQ(kept[0].size(), std::string("device.json.old-20261216-210035").size()) << kept[0];
    std::ifstream in(own.file(kept[0]), std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
              bytes);
    EXPECT_NE(log.all().find("the earlier device key file is kept as " + own.file(kept[0])),
              std::string::npos)
        << log.all();
    device = {};
    EXPECT_TRUE(device.LoadConfig(path));
  }
}

// The prefix is added in both cases; an empty host name is replaced by "pc".
TEST(DeviceName, FallsBackToPc) {
  EXPECT_EQ(enroll::deviceName(""), "vq3-pc");
  EXPECT_EQ(enroll::deviceName("desk-7"), "vq3-desk-7");
}

}  // namespace
