/*
 * Claims and releases the sign-in link handler against a registry kept in files under a temporary
 * APPDATA. Claiming writes this program's command and saves a foreign one to a backup file;
 * releasing puts the backup back, or removes the keys when there is none. Release acts only while
 * the registered command is ours, so the tests arrange registry and backup, make the calls in a
 * given order and then compare registry, backup and log.
 */
#include "enroll/enroll.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

namespace {

using enroll_test::EnvVar;
using enroll_test::LogLines;
using enroll_test::TempDir;

constexpr char kScheme[] = "Software\\Classes\\com.cloudflare.warp";
// The default value of this key is the command line Windows starts for a link, with %1 replaced by
// the link itself.
constexpr char kCommand[] = "Software\\Classes\\com.cloudflare.warp\\shell\\open\\command";
constexpr char kForeign[] = "\"C:\\Program Files\\Other\\other.exe\" \"%1\"";

// A missing key or value comes back as a marker, so a check can tell both from an empty string,
// which is what "URL Protocol" must hold.
std::string readValue(const char* key, const char* name) {
  auto k = platform::openKey(key, platform::KeyAccess::read);
  if (!k) return "<no key>";
  auto v = k->getString(name);
  return v ? *v : "<no value>";
}

bool keyExists(const std::string& key) {
  return platform::openKey(key, platform::KeyAccess::read).ok();
}

// A failed ASSERT returns from this helper only; the calling test goes on.
void setCommand(const std::string& command) {
  auto key = platform::createKey(kCommand);
  ASSERT_TRUE(key);
  ASSERT_TRUE(key->setString("", command));
}

std::string readText(const std::string& path) {
  auto text = platform::readFile(path);
  return text ? *text : "<missing>";
}

// Each test gets its own registry (under APPDATA) and data folder.
class WarpLink : public ::testing::Test {
 protected:
  // The order of these members matters: appDataVar needs appData's path, and at the end the
  // variable is restored before its folder is removed.
  TempDir appData;
  EnvVar appDataVar{"APPDATA", appData.path()};
  TempDir dataDir;
  std::string backup = dataDir.file("warp-link.backup");
  std::string ours = "\"" + platform::executablePath() + "\" --warp-url \"%1\"";
};

TEST_F(WarpLink, ClaimAndReleaseWithoutAnEarlierHandler) {
  LogLines log;
  EXPECT_EQ(enroll::readCommand(), "");
  enroll::claimWarpLink(dataDir.path());
  EXPECT_EQ(enroll::readCommand(), ours);
  EXPECT_EQ(readValue(kScheme, ""), "URL:Cloudflare WARP");
  EXPECT_EQ(readValue(kScheme, "URL Protocol"), "");
  EXPECT_FALSE(platform::pathExists(backup));

  enroll::releaseWarpLink(dataDir.path());
  // Removing the command alone would leave the scheme registered, so its parent keys have to go as
  // well.
  for (const std::string& key : {std::string(kCommand), std::string(kScheme) + "\\shell\\open",
                                 std::string(kScheme) + "\\shell", std::string(kScheme)}) {
    EXPECT_FALSE(keyExists(key)) << key;
  }
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"sign-in link handler set (until signed in)",
                                                   "sign-in link handler removed"}));
}

TEST_F(WarpLink, ForeignHandlerIsKeptAndRestored) {
  setCommand(kForeign);
  LogLines log;
  enroll::claimWarpLink(dataDir.path());
  EXPECT_EQ(enroll::readCommand(), ours);
  EXPECT_EQ(readText(backup), kForeign);
  struct stat st {};
  ASSERT_EQ(::stat(backup.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  enroll::claimWarpLink(dataDir.path());  // a second claim in the same wait
  // By now the registry holds our own command. Saving that one would lose the foreign handler, so
  // the second claim must leave the backup as it is.
  EXPECT_EQ(readText(backup), kForeign);

  enroll::releaseWarpLink(dataDir.path());
  EXPECT_EQ(enroll::readCommand(), kForeign);
  EXPECT_FALSE(platform::pathExists(backup));
  // setCommand created no title for the scheme; this one was written by the claim and stays after
  // the restore.
  EXPECT_EQ(readValue(kScheme, ""), "URL:Cloudflare WARP");
  EXPECT_EQ(log.lines().back(), "sign-in link handler: previous one restored");

  enroll::releaseWarpLink(dataDir.path());  // no longer ours: nothing happens
  EXPECT_EQ(enroll::readCommand(), kForeign);
}

TEST_F(WarpLink, BackupFromAnInterruptedRunIsNeverOverwritten) {
  ASSERT_TRUE(platform::writeFile(backup, "\"old.exe\" \"%1\"", 0600));
  setCommand(kForeign);
  enroll::claimWarpLink(dataDir.path());
  // The older backup wins: kForeign, found at claim time, is saved nowhere, and the release brings
  // back old.exe.
  EXPECT_EQ(readText(backup), "\"old.exe\" \"%1\"");
  enroll::releaseWarpLink(dataDir.path());
  EXPECT_EQ(enroll::readCommand(), "\"old.exe\" \"%1\"");
}

TEST_F(WarpLink, AnotherCopyOfThisProgramCountsAsOurs) {
  // The path differs from executablePath(), yet no backup may be made of it, or the release would
  // put this command back instead of removing the keys.
  setCommand("\"D:\\elsewhere\\tessaline.exe\" --warp-url \"%1\"");
  LogLines log;
  enroll::claimWarpLink(dataDir.path());
  EXPECT_FALSE(platform::pathExists(backup));
  EXPECT_EQ(enroll::readCommand(), ours);
  enroll::releaseWarpLink(dataDir.path());
  EXPECT_FALSE(keyExists(kScheme));
  EXPECT_EQ(log.lines().back(), "sign-in link handler removed");
}

TEST_F(WarpLink, ReleaseLeavesAForeignHandlerAlone) {
  setCommand(kForeign);
  ASSERT_TRUE(platform::writeFile(backup, "\"old.exe\" \"%1\"", 0600));
  LogLines log;
  enroll::releaseWarpLink(dataDir.path());
  EXPECT_EQ(enroll::readCommand(), kForeign);
  EXPECT_EQ(readText(backup), "\"old.exe\" \"%1\"");
  EXPECT_TRUE(log.lines().empty()) << log.all();
}

TEST_F(WarpLink, EmptyBackupCountsAsNone) {
  enroll::claimWarpLink(dataDir.path());
  ASSERT_TRUE(platform::writeFile(backup, "", 0600));
  LogLines log;
  enroll::releaseWarpLink(dataDir.path());
  EXPECT_FALSE(keyExists(kScheme));
  EXPECT_TRUE(platform::pathExists(backup)) << "an empty backup is left in place";
  EXPECT_EQ(log.lines(), std::vector<std::string>{"sign-in link handler removed"});
}

// Quitting while the sign-in task releases: the handler is restored once
// and the backup is not consumed twice.
TEST_F(WarpLink, OverlappingReleasesRestoreOnce) {
  setCommand(kForeign);
  enroll::claimWarpLink(dataDir.path());
  // Capturing starts after the claim, so the log holds only what the releases write.
  LogLines log;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] { enroll::releaseWarpLink(dataDir.path()); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(enroll::readCommand(), kForeign);
  EXPECT_FALSE(platform::pathExists(backup));
  // Four releases give one line: one restores kForeign, and the other three must find a command
  // that is no longer ours.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"sign-in link handler: previous one restored"});
}

TEST_F(WarpLink, KeyThatCannotBeCreatedIsLogged) {
  // A file where the registry's folder should be makes every key fail.
  TempDir other;
  ASSERT_TRUE(platform::writeFile(other.file("tessaline-registry"), "not a folder", 0600));
  // Covers the fixture's APPDATA until the test ends, then puts that value back.
  EnvVar brokenRoot("APPDATA", other.path());
  LogLines log;
  enroll::claimWarpLink(dataDir.path());
  ASSERT_EQ(log.lines().size(), 1u) << log.all();
  // A match at position 0 means that the line starts with this prefix; what follows it is left
  // open.
  EXPECT_EQ(log.lines()[0].rfind("warp link: ", 0), 0u) << log.all();
  EXPECT_EQ(enroll::readCommand(), "");
}

}  // namespace
