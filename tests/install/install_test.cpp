#include "install/install.h"

#include "base/log.h"
#include "platform/registry.h"
#include "runtime/shell.h"
#include "support/files.h"
#include "support/shell.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

namespace {

namespace fs = std::filesystem;

// Windows runs the command lines stored as values under this key when the user signs in.
constexpr char kRunKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr char kCommandKey[] = "Software\\Classes\\com.cloudflare.warp\\shell\\open\\command";

using testfiles::readWhole;
using testfiles::writeWhole;

using FakeShell = testshell::RecordingShell;

// A private APPDATA (the registry stand-in lives there) and a program folder.
class InstallTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the template must be a writable string;
    // afterwards it holds the real folder name.
    std::string pattern = (fs::temp_directory_path() / "tl-install-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    appData_ = root_ + "/appdata";
    fs::create_directories(appData_);
    fs::create_directories(root_ + "/program");
    ::setenv("APPDATA", appData_.c_str(), 1);
    settings_.dataDir = appData_ + "/Tessaline";
    settings_.exePath = root_ + "/program/tessaline.exe";
  }
  void TearDown() override {
    ::unsetenv("APPDATA");
    fs::remove_all(root_);
  }

  // Gives different markers for a missing key and a missing value, so a test can tell that
  // switching off removed the value but left the key.
  static std::string runValue() {
    auto key = platform::openKey(kRunKey, platform::KeyAccess::read);
    if (!key) return "<no key>";
    auto v = key->getString("Tessaline");
    return v ? *v : "<no value>";
  }

  std::string root_, appData_;
  runtime::Settings settings_;
  runtime::RuntimeStatus status_;
  FakeShell shell_;
  base::BlockingPool ctxPool_{2};
  // Built from the four members above, so it must stay declared after them.
  runtime::Context ctx_{settings_, status_, shell_, ctxPool_};
};

TEST_F(InstallTest, AutostartEntry) {
  EXPECT_FALSE(install::autostartEnabled());
  // Off with no entry at all is success and leaves none.
  ASSERT_TRUE(install::setAutostart(false, settings_.exePath).ok());
  EXPECT_FALSE(install::autostartEnabled());
  EXPECT_EQ(runValue(), "<no value>");

  ASSERT_TRUE(install::setAutostart(true, settings_.exePath).ok());
  EXPECT_TRUE(install::autostartEnabled());
  // The path is quoted so that a space in it does not split the command line.
  EXPECT_EQ(runValue(), "\"" + settings_.exePath + "\" --autostart");

  ASSERT_TRUE(install::setAutostart(false, settings_.exePath).ok());
  EXPECT_FALSE(install::autostartEnabled());
  EXPECT_EQ(runValue(), "<no value>");

  // An entry written by a copy elsewhere counts, and switching off removes it.
  auto key = platform::createKey(kRunKey);
  ASSERT_TRUE(key.ok());
  ASSERT_TRUE(key->setString("Tessaline", "\"C:\\Other\\tessaline.exe\" --autostart").ok());
  EXPECT_TRUE(install::autostartEnabled());
  ASSERT_TRUE(install::setAutostart(false, settings_.exePath).ok());
  EXPECT_FALSE(install::autostartEnabled());
}

TEST_F(InstallTest, AutostartFailuresAreReturned) {
  // A value that exists but cannot be deleted is not "already off".
  ASSERT_TRUE(install::setAutostart(true, settings_.exePath).ok());
  auto entry = fs::recursive_directory_iterator(appData_ + "/tessaline-registry");
  std::string valueFile;
  for (const auto& e : entry) {
    if (e.path().filename() == "v.tessaline") valueFile = e.path().string();
  }
  ASSERT_FALSE(valueFile.empty());
  fs::remove(valueFile);
  // A non-empty directory now stands where the value's file was, so a plain file removal fails and
  // setAutostart(false) has to report it.
  fs::create_directories(valueFile + "/stuck");
  EXPECT_FALSE(install::setAutostart(false, settings_.exePath).ok());

  // No place for the registry at all.
  writeWhole(root_ + "/not-a-folder", "");
  ::setenv("APPDATA", (root_ + "/not-a-folder").c_str(), 1);
  // APPDATA now names a regular file, and no folder can be created beneath it. Both setters return
  // the error, while autostartEnabled, which has only a bool to give, answers false.
  EXPECT_FALSE(install::setAutostart(true, settings_.exePath).ok());
  EXPECT_FALSE(install::setAutostart(false, settings_.exePath).ok());
  EXPECT_FALSE(install::autostartEnabled());
}

TEST_F(InstallTest, UninstallerMissingShowsWhereTheKeyIs) {
  // SetUp leaves the program folder empty, so there is no uninstaller to find.
  EXPECT_FALSE(install::runUninstaller(ctx_));
  const auto boxes = shell_.boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].title, "Tessaline");
  EXPECT_EQ(boxes[0].text,
            "Эта копия Tessaline запущена без установщика: просто удалите файл. Ключ этого "
            "компьютера лежит в " +
                settings_.dataDir + ".");
  EXPECT_EQ(boxes[0].style, platform::kBoxIconInformation);
}

TEST_F(InstallTest, UninstallerIsStartedWithoutArguments) {
  const std::string marker = root_ + "/uninstaller-ran";
  const std::string uninstaller = root_ + "/program/Uninstall Tessaline.exe";
  // The script writes its argument count to a temporary name and renames it, so the marker never
  // exists half written when the loop below sees it.
  writeWhole(uninstaller, "#!/bin/sh\necho \"$#\" > '" + marker + ".tmp' && mv '" + marker +
                              ".tmp' '" + marker + "'\n");
  fs::permissions(uninstaller, fs::perms::owner_all);
  ASSERT_TRUE(install::runUninstaller(ctx_));
  EXPECT_TRUE(shell_.boxes().empty());
  // Waits up to 30 seconds (1500 times 20 ms), since the uninstaller runs as a separate process.
  for (int i = 0; i < 1500 && !fs::exists(marker); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(fs::exists(marker)) << "the uninstaller never ran";
  EXPECT_EQ(readWhole(marker), "0\n");
}

TEST_F(InstallTest, UninstallerThatCannotStartIsLogged) {
  const std::string uninstaller = root_ + "/program/Uninstall Tessaline.exe";
  writeWhole(uninstaller, "not a program");
  // Without the execute bit the file is found but cannot be started, which gives a log line
  // instead of a message box.
  fs::permissions(uninstaller, fs::perms::owner_read | fs::perms::owner_write);
  std::vector<std::string> lines;
  {
    // Drops the first 20 characters of each line, so the check below can expect the message at
    // position 0. The inner block ends the capture before lines is read.
    base::LogCapture capture([&](std::string_view line) { lines.emplace_back(line.substr(20)); });
    EXPECT_FALSE(install::runUninstaller(ctx_));
  }
  EXPECT_TRUE(shell_.boxes().empty());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("uninstaller: ", 0), 0u) << lines[0];
}

TEST_F(InstallTest, CleanupKeepsOrPurgesTheDataFolder) {
  for (bool purge : {false, true}) {
    fs::create_directories(settings_.dataDir);
    writeWhole(settings_.dataDir + "/device.json", "{}");
    writeWhole(settings_.dataDir + "/tessaline.log", "log\n");
    // A link inside the folder must not take its target along.
    writeWhole(root_ + "/outside", "keep me");
    fs::create_symlink(root_ + "/outside", settings_.dataDir + "/link");
    ASSERT_TRUE(install::setAutostart(true, settings_.exePath).ok());

    EXPECT_EQ(install::doCleanup(settings_, purge), 0);
    EXPECT_FALSE(install::autostartEnabled()) << "purge " << purge;
    EXPECT_EQ(fs::exists(settings_.dataDir + "/device.json"), !purge);
    EXPECT_EQ(fs::exists(settings_.dataDir + "/tessaline.log"), !purge);
    EXPECT_EQ(fs::exists(settings_.dataDir), !purge);
    EXPECT_EQ(readWhole(root_ + "/outside"), "keep me");
    // The keeping pass leaves the link behind, and create_symlink would throw on it in the second
    // pass. After the purge there is nothing to remove, which fs::remove accepts.
    fs::remove(settings_.dataDir + "/link");
  }
}

TEST_F(InstallTest, CleanupWithoutADataFolderCreatesNone) {
  for (bool purge : {false, true}) {
    // SetUp names dataDir but does not create it, so cleanup starts without the folder and must
    // still return 0.
    EXPECT_EQ(install::doCleanup(settings_, purge), 0);
    EXPECT_FALSE(fs::exists(settings_.dataDir)) << "purge " << purge;
  }
}

// The backup of a foreign link handler lives in the data folder, so it must
// be restored before the purge deletes that folder.
TEST_F(InstallTest, PurgeRestoresTheForeignLinkHandlerFirst) {
  const std::string foreign = "\"C:\\Program Files\\Cloudflare\\warp.exe\" \"%1\"";
  fs::create_directories(settings_.dataDir);
  writeWhole(settings_.dataDir + "/warp-link.backup", foreign);
  auto command = platform::createKey(kCommandKey);
  ASSERT_TRUE(command.ok());
  // The handler points at this program while the backup holds the foreign command, so cleanup has
  // something to put back.
  ASSERT_TRUE(command->setString("", "\"" + settings_.exePath + "\" --warp-url \"%1\"").ok());

  EXPECT_EQ(install::doCleanup(settings_, true), 0);

  auto key = platform::openKey(kCommandKey, platform::KeyAccess::read);
  ASSERT_TRUE(key.ok()) << "the scheme's keys were removed instead of restored";
  auto value = key->getString("");
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, foreign);
  EXPECT_FALSE(fs::exists(settings_.dataDir));
}

}  // namespace
