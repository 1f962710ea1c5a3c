/*
 * Tests the choice of the default data directory, the copying of an old device file into a data
 * directory, and the opening and rotation of the log. The fixture gives each test its own root
 * under the temporary directory and points APPDATA at it, so both the default directory and the
 * old file are looked up there.
 */
#include "app/datadir.h"

#include "base/log.h"
#include "platform/system.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

class DataDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs apart; clearing the path first removes
    // leftovers of a run that had the same id.
    root_ = fs::temp_directory_path() /
            ("tessaline-datadir-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    setenv("APPDATA", root_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("APPDATA");
    fs::remove_all(root_);
  }
  static void write(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path root_;
};

TEST_F(DataDirTest, DefaultDirFollowsAppData) {
  EXPECT_EQ(app::defaultDir(), (root_ / "Tessaline").string());
  // An empty APPDATA must count as unset, so the lookup moves on to XDG_DATA_HOME and, once that
  // is gone, to HOME.
  setenv("APPDATA", "", 1);
  setenv("XDG_DATA_HOME", "/xdg", 1);
  EXPECT_EQ(app::defaultDir(), "/xdg/Tessaline");
  unsetenv("XDG_DATA_HOME");
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(app::defaultDir(), "/home/u/.local/share/Tessaline");
}

TEST_F(DataDirTest, MigrationCopiesOnceAndNeverOverwrites) {
  const fs::path oldFile = root_ / "vq3-helper" / "device.json";
  const fs::path dataDir = root_ / "elsewhere" / "Tessaline";
  write(oldFile, "old bytes\x00\xff");

  app::migrateOldData(dataDir.string());
  EXPECT_EQ(read(dataDir / "device.json"), "old bytes\x00\xff");
  struct stat st {};
  ASSERT_EQ(::stat((dataDir / "device.json").c_str(), &st), 0);
  // The copy must be private to its owner whatever mode the old file has.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Changing the source makes a second copy visible: the first one has to survive another call.
  write(oldFile, "changed");
  app::migrateOldData(dataDir.string());
  EXPECT_EQ(read(dataDir / "device.json"), "old bytes\x00\xff");
  EXPECT_EQ(read(oldFile), "changed");  // the old file stays
}

TEST_F(DataDirTest, MigrationWithoutOldFileCreatesNothing) {
  const fs::path dataDir = root_ / "fresh";
  app::migrateOldData(dataDir.string());
  // With nothing to copy, not even the empty directory may appear.
  EXPECT_FALSE(fs::exists(dataDir));
}

TEST_F(DataDirTest, LogRotatesOnlyAboveOneMebibyte) {
  // 1048576 bytes is exactly the limit and must stay in place; one byte more must rotate.
  for (std::uintmax_t size : {std::uintmax_t{1048576}, std::uintmax_t{1048577}}) {
    const fs::path dir = root_ / std::to_string(size);
    fs::create_directories(dir);
    write(dir / "tessaline.log", std::string(size, 'a'));
    // With an older generation present, rotation has to replace it, and opening without rotation
    // has to leave it alone.
    write(dir / "tessaline.log.old", "older generation");

    app::openLog(dir.string());
    base::logLine("after open");
    base::logToFile(nullptr, false);  // back to standard error

    const bool rotated = size > 1048576;
    // file_size throws for a missing file, so exists is asked first.
    EXPECT_EQ(
        fs::exists(dir / "tessaline.log.old") && fs::file_size(dir / "tessaline.log.old") == size,
        rotated)
        << size;
    const std::string current = read(dir / "tessaline.log");
    if (rotated) {
      // A log line has 20 bytes ahead of its text; with the 11 of "after open\n" that makes the 31
      // bytes of growth expected below.
      EXPECT_EQ(current.substr(20), "after open\n");
    } else {
      EXPECT_EQ(current.size(), size + 31);
      EXPECT_EQ(read(dir / "tessaline.log.old"), "older generation");
    }
  }
}

TEST_F(DataDirTest, NewLogFileIsPrivate) {
  app::openLog(root_.string());
  base::logLine("x");
  // Detaches the log from this file, so later lines do not go into a directory that TearDown
  // removes.
  base::logToFile(nullptr, false);
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "tessaline.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
