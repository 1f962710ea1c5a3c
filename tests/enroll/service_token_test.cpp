/*
 * Covers where the service token comes from: a two-line file in the data directory, or a pair of
 * environment variables that takes precedence over it. The parser is tested on plain text first,
 * then the loader on real files with real permission bits. Log lines are captured throughout,
 * since a refused file must be reported without its contents.
 */
#include "enroll/service_token.h"
#include "platform/system.h"
#include "support.h"

#include <gtest/gtest.h>

namespace {

using enroll_test::EnvVar;
using enroll_test::LogLines;
using enroll_test::TempDir;

constexpr char kId[] = "0123456789abcdef0123456789abcdef.access";
constexpr char kSecret[] = "secxknB8x9E1d8R9x8J7g0C4s2A4h8N6n2W4r6J0t1Z5s9H3l3X0h6";

TEST(ServiceTokenFile, Parse) {
  // The first line is the id and the second the secret, each trimmed of surrounding blanks and of
  // the "\r" of Windows line ends. Spaces inside a line stay, further lines are ignored, and a
  // missing line gives an empty string.
  const struct {
    std::string text, id, secret;
  } cases[] = {
      {"id\nsecret\n", "id", "secret"},    {"id\r\nsecret\r\n", "id", "secret"},
      {"  id \n\tsecret", "id", "secret"}, {"id\nsecret\nignored\n", "id", "secret"},
      {"id only\n", "id only", ""},        {"", "", ""},
  };
  for (const auto& c : cases) {
    const enroll::ServiceToken t = enroll::parseServiceTokenFile(c.text);
    EXPECT_EQ(t.clientId, c.id) << c.text;
    EXPECT_EQ(t.clientSecret, c.secret) << c.text;
  }
}

class LoadServiceToken : public ::testing::Test {
 protected:
  // dir comes before file because members are initialized in order. The two variables are cleared
  // so that values set on the developer's machine cannot decide a test.
  TempDir dir;
  std::string file = dir.file("service-token.txt");
  EnvVar id{"TESSALINE_SERVICE_TOKEN_ID", std::nullopt};
  EnvVar secret{"TESSALINE_SERVICE_TOKEN_SECRET", std::nullopt};
};

TEST_F(LoadServiceToken, FromAPrivateFile) {
  ASSERT_TRUE(platform::writeFile(file, std::string(kId) + "\r\n" + kSecret + "\r\n", 0600));
  LogLines log;
  const auto t = enroll::loadServiceToken(dir.path());
  EXPECT_EQ(t.clientId, kId);
  EXPECT_EQ(t.clientSecret, kSecret);
  EXPECT_TRUE(t.configured());
  EXPECT_TRUE(log.lines().empty()) << log.all();
}

TEST_F(LoadServiceToken, FileOthersCanReadIsRefusedWithoutShowingIt) {
  // Readable by the group, by others, and by both.
  for (unsigned mode : {0640u, 0604u, 0644u}) {
    ASSERT_TRUE(platform::writeFile(file, std::string(kId) + "\n" + kSecret + "\n", 0600));
    // Set in a separate step because the umask can strip permission bits when a file is created.
    ASSERT_TRUE(platform::setFileMode(file, mode));
    LogLines log;
    const auto t = enroll::loadServiceToken(dir.path());
    EXPECT_FALSE(t.configured()) << mode;
    ASSERT_EQ(log.lines().size(), 1u) << mode;
    EXPECT_NE(log.all().find("service-token.txt"), std::string::npos) << log.all();
    EXPECT_EQ(log.all().find(kSecret), std::string::npos) << log.all();
    EXPECT_EQ(log.all().find(kId), std::string::npos) << log.all();
  }
}

TEST_F(LoadServiceToken, IncompleteFileIsReportedWithoutShowingIt) {
  // The only line is the secret, which the parser takes for the id. The log therefore may not
  // quote even the part it believes to be the id.
  ASSERT_TRUE(platform::writeFile(file, std::string(kSecret) + "\n", 0600));
  LogLines log;
  EXPECT_FALSE(enroll::loadServiceToken(dir.path()).configured());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.all().find(kSecret), std::string::npos) << log.all();
}

TEST_F(LoadServiceToken, NoFileNoToken) {
  LogLines log;
  EXPECT_FALSE(enroll::loadServiceToken(dir.path()).configured());
  EXPECT_TRUE(log.lines().empty()) << log.all();
}

TEST_F(LoadServiceToken, EnvironmentComesFirst) {
  ASSERT_TRUE(platform::writeFile(file, "file-id\nfile-secret\n", 0600));
  {
    // These hide the fixture's cleared variables until the block ends, so the last check sees the
    // file as the source again.
    EnvVar envId{"TESSALINE_SERVICE_TOKEN_ID", "env-id"};
    EnvVar envSecret{"TESSALINE_SERVICE_TOKEN_SECRET", "env-secret"};
    const auto t = enroll::loadServiceToken(dir.path());
    EXPECT_EQ(t.clientId, "env-id");
    EXPECT_EQ(t.clientSecret, "env-secret");
  }
  {
    // One value in the environment means the environment is the source:
    // half a token is no token, whatever the file says.
    EnvVar envId{"TESSALINE_SERVICE_TOKEN_ID", "env-id"};
    EXPECT_FALSE(enroll::loadServiceToken(dir.path()).configured());
  }
  EXPECT_EQ(enroll::loadServiceToken(dir.path()).clientId, "file-id");
}

}  // namespace
