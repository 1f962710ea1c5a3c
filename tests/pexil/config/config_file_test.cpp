/*
 * Checks how a Config travels between memory, JSON text and a file. The decoding and encoding
 * tests work on strings alone, while the fixture tests save and load real files in a directory of
 * their own and use encodeConfig as the expected file content. Decoding merges into an existing
 * record, so most tests start from a filled one, where a kept field, a replaced field and a
 * half-applied failure all look different.
 */
#include "pexil/config/config.h"

#include "support/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace pexil::config {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Every field but EndpointH2V6 gets its own non-empty value, so a field that is lost, cleared or
// swapped with another shows up in a comparison.
Config filled() {
  Config c;
  c.PrivateKey = "MHcCAQEEIA==";
  c.EndpointV4 = "162.159.198.1";
  c.EndpointV6 = "2606:4700:103::1";
  c.EndpointH2V4 = "162.159.198.2";
  c.EndpointH2V6 = "";
  c.EndpointPubKey = "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n";
  c.ID = "t.1234";
  c.AccessToken = "tok";
  c.IPv4 = "100.96.0.7";
  c.IPv6 = "2606:4700:cf1:1000::7";
  return c;
}

// Compares the ten fields by hand; a field added to Config must be added here too, or the tests
// pass while it is lost. Argument-dependent lookup does not search an unnamed namespace, so
// EXPECT_EQ could not find this operator and the tests use EXPECT_TRUE(a == b).
bool operator==(const Config& a, const Config& b) {
  return a.PrivateKey == b.PrivateKey && a.EndpointV4 == b.EndpointV4 &&
         a.EndpointV6 == b.EndpointV6 && a.EndpointH2V4 == b.EndpointH2V4 &&
         a.EndpointH2V6 == b.EndpointH2V6 && a.EndpointPubKey == b.EndpointPubKey && a.ID == b.ID &&
         a.AccessToken == b.AccessToken && a.IPv4 == b.IPv4 && a.IPv6 == b.IPv6;
}

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep test processes running side by side out of
    // each other's files.
    dir_ = fs::temp_directory_path() /
           ("cfg-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that died before TearDown may have left a directory with the same name; its files
    // would change what the tests see.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  void write(const std::string& name, const std::string& text) {
    testfiles::writeWhole(path(name), text);
  }
  std::string read(const std::string& name) { return testfiles::readWhole(path(name)); }

  fs::path dir_;
  // GoogleTest builds a new fixture object for each test, so this record starts at its defaults
  // every time.
  Config device;
};

TEST(DecodeConfig, AcceptsAnyObjectAndKeepsWhatItDoesNotName) {
  struct Case {
    const char* name;
    const char* text;
    Config want;  // starting from filled()
  };
  Config base = filled();
  Config partial = base;
  partial.ID = "new-id";
  Config nulls = base;
  Config trailing = base;
  trailing.IPv4 = "10.0.0.1";
  // In the case with two JSON values the second has a number for ipv4 and is followed by garbage.
  // Decoding still succeeds, which shows that reading stops at the end of the first object.
  const Case cases[] = {
      {"partial", R"({"id":"new-id"})", partial},
      {"extra keys", R"({"id":"new-id","extra":{"deep":[1,2,3]},"other":5})", partial},
      {"null leaves the field", R"({"id":null,"ipv4":null})", nulls},
      {"empty object", "{}", base},
      {"only the first value", "{\"ipv4\":\"10.0.0.1\"}\n{\"ipv4\":7} trailing ][ garbage",
       trailing},
      {"leading white space", " \r\n\t{\"ipv4\":\"10.0.0.1\"}", trailing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own copy of the filled record, because decoding changes it in place and
    // the next case must not see the result.
    Config into = base;
    auto st = decodeConfig(c.text, into);
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_TRUE(into == c.want);
  }
}

TEST(DecodeConfig, RejectsNonStringsAndNonObjectsWithoutTouchingTheRecord) {
  const char* cases[] = {
      R"({"ipv4":"10.0.0.1","id":5})",  // earlier keys must not be half-applied
      R"({"id":true})",
      R"({"access_token":{"a":"b"}})",
      R"({"private_key":["x"]})",
      "[]",
      "null",
      "\"text\"",
      "17",
      "",
      "   ",
      "{\"id\":",
      "{\"id\":\"x\"",
      "not json",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    Config into = filled();
    EXPECT_FALSE(decodeConfig(text, into).ok());
    EXPECT_TRUE(into == filled());
  }
}

TEST(EncodeConfig, WritesTheFixedLayoutWithTheProgramsEscapes) {
  Config c;
  c.PrivateKey = "abc+/=";
  c.EndpointV4 = "<a>&b";
  c.EndpointV6 = "quote\" back\\slash";
  c.EndpointH2V4 = "tab\tcr\rnul";
  // The zero byte is appended on its own because assigning from a C string stops at the first one.
  c.EndpointH2V4.push_back('\0');
  c.EndpointH2V6 = "\u2028line\u2029para";
  c.EndpointPubKey = "-----BEGIN PUBLIC KEY-----\nAB/+\n-----END PUBLIC KEY-----\n";
  c.ID = "\xff";  // invalid UTF-8
  c.AccessToken = "\xc3\xa9t\xc3\xa9";
  c.IPv4 = "";
  c.IPv6 = "::1";
  const std::string want =
      "{\n"
      "  \"private_key\": \"abc+/=\",\n"
      "  \"endpoint_v4\": \"\\u003ca\\u003e\\u0026b\",\n"
      "  \"endpoint_v6\": \"quote\\\" back\\\\slash\",\n"
      "  \"endpoint_h2_v4\": \"tab\\tcr\\rnul\\u0000\",\n"
      "  \"endpoint_h2_v6\": \"\\u2028line\\u2029para\",\n"
      "  \"endpoint_pub_key\": \"-----BEGIN PUBLIC KEY-----\\nAB/+\\n-----END PUBLIC "
      "KEY-----\\n\",\n"
      "  \"id\": \"\\ufffd\",\n"
      "  \"access_token\": \"\xc3\xa9t\xc3\xa9\",\n"
      "  \"ipv4\": \"\",\n"
      "  \"ipv6\": \"::1\"\n"
      "}\n";
  EXPECT_EQ(encodeConfig(c), want);
}

TEST_F(ConfigFileTest, SaveThenLoadGivesTheSameValues) {
  Config c = filled();
  // These characters all need escaping on the way out, so the round trip also proves that the
  // decoder undoes what the encoder writes.
  c.EndpointV4 = "<&>\u2028\"\\\n";
  device = c;
  ASSERT_TRUE(device.SaveConfig(path("device.json")).ok());
  const std::string text = read("device.json");
  EXPECT_EQ(text, encodeConfig(c));
  ASSERT_EQ(text.back(), '\n');
  EXPECT_EQ(text.substr(text.size() - 2), "}\n");

  // Clearing the record first makes sure that the values compared below came from the file and
  // were not left over from the save.
  device = Config{};
  auto st = device.LoadConfig(path("device.json"));
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_TRUE(device == c);
}

TEST_F(ConfigFileTest, RewritingAFileWithExtraKeysKeepsExactlyTheTen) {
  write("device.json", R"({"zzz":"1","id":"dev","ipv4":"10.1.2.3","legacy":{"a":1}})");
  ASSERT_TRUE(device.LoadConfig(path("device.json")).ok());
  ASSERT_TRUE(device.SaveConfig(path("device.json")).ok());
  // Only id and ipv4 are known keys in the old file, so the other eight fields stay at their
  // defaults and are written out as such, while zzz and legacy disappear.
  Config want;
  want.ID = "dev";
  want.IPv4 = "10.1.2.3";
  EXPECT_EQ(read("device.json"), encodeConfig(want));
  EXPECT_THAT(read("device.json"), Not(HasSubstr("legacy")));
}

TEST_F(ConfigFileTest, SaveTruncatesALongerFileAndCreatesNewFilesOwnerOnly) {
  // The old content is longer than the encoded record, so without truncation a tail of x
  // characters would remain after the JSON.
  write("device.json", std::string(4096, 'x'));
  device = filled();
  ASSERT_TRUE(device.SaveConfig(path("device.json")).ok());
  EXPECT_EQ(read("device.json"), encodeConfig(filled()));

  // With the umask cleared the file mode is exactly what SaveConfig asks for; a strict umask such
  // as 077 would turn 0666 into 0600 and hide a mistake. It is put back before the assertion,
  // because a failed ASSERT leaves the function at once.
  const mode_t old = ::umask(0);
  auto st = device.SaveConfig(path("fresh.json"));
  ::umask(old);
  ASSERT_TRUE(st.ok());
  struct stat info {};
  ASSERT_EQ(::stat(path("fresh.json").c_str(), &info), 0);
  // The mask drops the file type bits, which st_mode also holds.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(ConfigFileTest, FailuresCarryTheirPrefixAndLeaveTheRecordAlone) {
  device = filled();
  auto missing = device.LoadConfig(path("absent.json"));
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().message(), StartsWith("failed to open config file: "));
  EXPECT_THAT(missing.error().message(), HasSubstr(path("absent.json")));
  // The error kind must survive the added prefix, so that a caller can recognise a missing file
  // without comparing text.
  EXPECT_TRUE(missing.error().is(base::kNotFound));

  write("bad.json", R"({"id": 12})");
  auto bad = device.LoadConfig(path("bad.json"));
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().message(), StartsWith("failed to decode config file: "));
  EXPECT_TRUE(device == filled());

  // SaveConfig does not create missing parent directories, so this path fails when the file is
  // opened.
  auto create = device.SaveConfig(path("no/such/dir/device.json"));
  ASSERT_FALSE(create.ok());
  EXPECT_THAT(create.error().message(), StartsWith("failed to create config file: "));
}

}  // namespace
}  // namespace pexil::config
