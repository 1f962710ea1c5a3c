/*
 * Runs whole update installations against a local HTTPS server, a temporary folder and a fake
 * shell, and checks what each one leaves behind: program files, log lines, message boxes, restart
 * count and requests sent. The Installation fixture starts with version 0.3.2 on disk and a signed
 * 0.3.3 on the server; tests either call applyUpdate directly with a manifest or go through
 * checkAndApplyUpdate, which fetches and verifies one first. Coroutines are driven to their end by
 * runTask, and FakeTime replaces clock and sleep where waiting is tested. The replaceExe and
 * afterUpdate steps are also tested alone.
 */
#include "base/log.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "support/log_lines.h"
#include "update/support.h"
#include "update/update.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include <sys/stat.h>

namespace {

namespace asio = boost::asio;
using namespace testsupport;
using namespace std::chrono_literals;

constexpr char kUninstallKey[] =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tessaline";
// Old and new contents must differ, since reading the executable back is how the tests tell which
// program is in place.
const std::string kOld = "the running program";
const std::string kNew = "the new release, byte for byte";

// Drives a coroutine on its own io_context. run() returns when no work is left, so the completion
// handler has stored the outcome by then; a null pointer means a normal end. Rethrowing lets a
// test leave an endless task by throwing from inside it.
void runTask(asio::awaitable<void> task) {
  asio::io_context io;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

// A rename keeps the inode number while a copy gets a new one, so equal numbers show that a file
// was moved. A failed stat gives 0.
ino_t inodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The mask keeps the nine permission bits and drops the file type. A missing file gives 0 and so
// fails a comparison with 0755.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

class Installation : public testing::Test {
 protected:
  // APPDATA belongs to the whole process, so it points into this test's own folder and TearDown
  // removes it again.
  void SetUp() override {
    ::setenv("APPDATA", tmp_.file("appdata").c_str(), 1);
    std::filesystem::create_directories(tmp_.file("data"));
    std::filesystem::create_directories(tmp_.file("bin"));
    settings_.dataDir = tmp_.file("data");
    settings_.exePath = tmp_.file("bin/tessaline.exe");
    // Lower than the 0.3.3 in the manifest, which is what makes a check go on to install. Raising
    // it would turn the installing tests into "same version" ones.
    settings_.build.version = "0.3.2";
    writeWhole(settings_.exePath, kOld);
    server_.put("tessaline-0.3.3.exe", kNew);
    server_.put("tessaline.json",
                signedManifest(key_, "0.3.3", "tessaline-0.3.3.exe", sha256Hex(kNew)));
  }
  void TearDown() override { ::unsetenv("APPDATA"); }

  // The target may carry a query such as "?status=404", which tells the test server how to answer.
  // The server's own CA file is passed along because its certificate is not one a public CA
  // vouches for.
  update::UpdateChannel channel(const std::string& target = "tessaline.json") const {
    return {server_.url(target), key_.publicBase64, server_.caFile()};
  }
  // An empty checksum argument means the one of kNew. The signature stays empty: applyUpdate is
  // expected to succeed without it, as verification belongs to the fetch that comes before.
  update::manifest release(const std::string& url, const std::string& sha256 = "") const {
    return {"0.3.3", url, sha256.empty() ? sha256Hex(kNew) : sha256, ""};
  }
  // Follows settings_.dataDir at the time of the call, so a test that changes the folder also
  // changes where this looks.
  std::string tmpFile() const { return settings_.dataDir + "/update.tmp"; }

  // The running executable is where it was, untouched, with nothing left over.
  void expectUntouched(const std::string& what) const {
    EXPECT_EQ(readWhole(settings_.exePath), kOld) << what;
    EXPECT_FALSE(exists(tmpFile())) << what;
    EXPECT_FALSE(exists(settings_.exePath + ".new")) << what;
    // The count runs over the life of shell_, so this helper fits only before the first successful
    // installation of a test, and only where the context uses the fixture's shell.
    EXPECT_EQ(shell_.restarts(), 0) << what;
  }

  TempDir tmp_;
  UpdateServer server_;
  TestKey key_ = testKey();
  runtime::Settings settings_;
  runtime::RuntimeStatus status_;
  FakeShell shell_;
  base::BlockingPool ctxPool_{2};
  // Takes the four members above it and so has to stay declared after them. It is built before
  // SetUp fills in settings_, yet the tests need it to work on the paths set there.
  runtime::Context ctx_{settings_, status_, shell_, ctxPool_};
};

TEST_F(Installation, FailuresLeaveTheExecutableAlone) {
  // The row counts on nothing listening on this loopback port, so that the connection itself
  // fails.
  const std::string closed = "https://127.0.0.1:1/tessaline-0.3.3.exe";
  struct Case {
    const char* name;
    std::string url;
    std::string sha256;
    std::function<void()> setup;
    std::string error;  // the message, or its start when it ends in "*"
  };
  // An empty checksum again means the one of kNew. The last two rows break the file system instead
  // of the download: one names a data folder that does not exist, the other makes ".old" a folder
  // with something in it, which a rename cannot replace.
  const Case cases[] = {
      {"reference that does not parse", "%zz.exe", "", nullptr, "parse \"%zz.exe\": *"},
      {"control character in reference", "a\x01.exe", "", nullptr, "parse *"},
      {"plain http", "http://127.0.0.1:" + std::to_string(server_.port()) + "/tessaline-0.3.3.exe",
       "", nullptr, "not https"},
      {"ftp", "ftp://127.0.0.1/x.exe", "", nullptr, "not https"},
      {"status 404", "tessaline-0.3.3.exe?status=404", "", nullptr, "HTTP 404"},
      {"missing file", "nothing-here.exe", "", nullptr, "HTTP 404"},
      {"nobody listening", closed, "", nullptr, "Get \"" + closed + "\": *"},
      {"checksum of another file", "tessaline-0.3.3.exe", sha256Hex("other"), nullptr,
       "the downloaded file does not match the signed checksum"},
      {"data folder missing", "tessaline-0.3.3.exe", "",
       [this] { settings_.dataDir = tmp_.file("no-such-folder"); }, "open *"},
      {"old copy cannot make way", "tessaline-0.3.3.exe", "",
       [this] { std::filesystem::create_directories(settings_.exePath + ".old/busy"); },
       "rename *"},
  };
  // Each row runs as the tray's check does: the manifest verifies, the
  // installation fails, the log and the box say why.
  for (const Case& c : cases) {
    // Kept because a row's setup may change it. It is restored only after expectUntouched, which
    // must look for the temporary file in the folder the row really used.
    const std::string dataDir = settings_.dataDir;
    if (c.setup) c.setup();
    // Signed afresh for each row, so even a bad URL or a wrong checksum passes verification and
    // the failure has to come from the installation.
    server_.put("row.json", signedManifest(key_, "0.3.3", c.url,
                                           c.sha256.empty() ? sha256Hex(kNew) : c.sha256));
    // A new status per row shows that this row set availableUpdate. The shell is shared on
    // purpose: its boxes add up and are counted after the loop.
    runtime::RuntimeStatus status;
    base::BlockingPool ctxPool{2};
    runtime::Context ctx{settings_, status, shell_, ctxPool};
    std::vector<std::string> lines;
    {
      testlog::LogLines log;
      runTask(update::checkAndApplyUpdate(true, ctx, channel("row.json"), update::Pacing{}));
      // Copied out while the capture still exists; the checks below run after it is gone.
      lines = log.lines();
    }
    const std::string logPrefix = "update 0.3.3: ";
    ASSERT_EQ(lines.size(), 1u) << c.name;
    // Searching backwards from position 0 can only match at the start, so this is a "starts with"
    // test. It must hold before substr cuts the prefix off.
    ASSERT_EQ(lines[0].rfind(logPrefix, 0), 0u) << c.name << ": " << lines[0];
    const std::string error = lines[0].substr(logPrefix.size());
    // A trailing star asks for a prefix match on the text before it: "open *" accepts whatever
    // starts with "open ". The expected text must not be empty, or back() has nothing to read.
    if (c.error.back() == '*') {
      EXPECT_EQ(error.rfind(c.error.substr(0, c.error.size() - 1), 0), 0u)
          << c.name << ": " << error;
    } else {
      EXPECT_EQ(error, c.error) << c.name;
    }
    const auto boxes = shell_.boxes();
    ASSERT_FALSE(boxes.empty()) << c.name;
    // The box has to carry the same error text as the log line, behind its own introduction. The
    // newest box is this row's, as earlier rows left theirs in the list.
    EXPECT_EQ(boxes.back().text, "Обновление не установлено: " + error) << c.name;
    // The version stays announced even though installing it failed.
    EXPECT_EQ(status.availableUpdate.load(), "0.3.3") << c.name;
    expectUntouched(c.name);
    settings_.dataDir = dataDir;
    // Clears the blocking folder made by the last row's setup, so that a row added after it starts
    // from a clean state.
    std::filesystem::remove_all(settings_.exePath + ".old");
  }
  EXPECT_EQ(shell_.boxes().size(), std::size(cases));
}

TEST_F(Installation, SwapsTheExecutableAndRestarts) {
  // The entry has to exist beforehand, because an update writes the version only into an entry
  // that is already there.
  auto uninstall = platform::createKey(kUninstallKey, platform::KeyAccess::full);
  ASSERT_TRUE(uninstall.ok());
  // Taken before the update, to prove later that ".old" is this very file and not a copy of it.
  const ino_t running = inodeOf(settings_.exePath);
  testlog::LogLines log;

  // Next to a manifest in a sub-folder, the bare file name is fetched from there.
  std::filesystem::create_directories(server_.root() + "/channel/stable");
  server_.put("channel/stable/tessaline-0.3.3.exe", kNew);
  // No manifest is stored under this sub-folder. Its URL serves only as the base against which the
  // bare file name is resolved.
  const base::Status st = update::applyUpdate(release("tessaline-0.3.3.exe"), ctx_,
                                              channel("channel/stable/tessaline.json"));
  ASSERT_TRUE(st.ok()) << st.error().message();

  EXPECT_TRUE(server_.waitForRequest("GET /channel/stable/tessaline-0.3.3.exe"));
  EXPECT_EQ(readWhole(settings_.exePath), kNew);
  EXPECT_EQ(modeOf(settings_.exePath), 0755u);
  EXPECT_EQ(readWhole(settings_.exePath + ".old"), kOld);
  EXPECT_EQ(inodeOf(settings_.exePath + ".old"), running) << "the running file was rewritten";
  EXPECT_FALSE(exists(tmpFile()));
  EXPECT_FALSE(exists(settings_.exePath + ".new"));
  EXPECT_EQ(shell_.restarts(), 1);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"updated to 0.3.3, restarting"});
  auto key = platform::openKey(kUninstallKey, platform::KeyAccess::read);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->getString("DisplayVersion").value(), "0.3.3");

  // The next update drops the previous ".old" and keeps the one it replaces.
  const std::string third = "a third release";
  server_.put("third.exe", third);
  // The leading slash resolves from the root of the server, whatever folder the manifest is in.
  update::manifest next{"0.3.4", "/third.exe", sha256Hex(third), ""};
  // A second update can run in the same process because the fake shell merely counts restarts. The
  // ".old" holding kOld gives way to one holding kNew.
  ASSERT_TRUE(update::applyUpdate(next, ctx_, channel()).ok());
  EXPECT_EQ(readWhole(settings_.exePath), third);
  EXPECT_EQ(readWhole(settings_.exePath + ".old"), kNew);
  EXPECT_EQ(shell_.restarts(), 2);
}

TEST_F(Installation, AcceptedFormsOfUrlAndChecksum) {
  const std::string port = std::to_string(server_.port());
  server_.put("Tessaline 0.3.3.exe", kNew);
  struct Case {
    const char* name;
    std::string url;
    std::string sha256;
    std::string request;  // what the server must have been asked for
  };
  // The queries a=1, b=2 and c=3 tell the requests apart, since the server remembers those of
  // earlier rows. In the redirect row "%3F" is an escaped question mark, which becomes the start
  // of the target's query; "sub/.." is folded away before the request is sent.
  const Case cases[] = {
      {"checksum signed in upper case", "tessaline-0.3.3.exe", "", "GET /tessaline-0.3.3.exe"},
      {"absolute URL, scheme in capitals", "HTTPS://127.0.0.1:" + port + "/tessaline-0.3.3.exe?a=1",
       "", "GET /tessaline-0.3.3.exe?a=1"},
      {"path relative to the manifest", "sub/../tessaline-0.3.3.exe?b=2", "",
       "GET /tessaline-0.3.3.exe?b=2"},
      {"file name with a space", "Tessaline 0.3.3.exe", "", "GET /Tessaline%200.3.3.exe"},
      {"redirect", "x?redirect=/tessaline-0.3.3.exe%3Fc=3", "", "GET /tessaline-0.3.3.exe?c=3"},
  };
  std::string upper = sha256Hex(kNew);
  // The cast to unsigned char is needed because toupper is undefined for negative values. Digits
  // pass through unchanged.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  bool first = true;
  for (const Case& c : cases) {
    // Puts the old program back, as otherwise the kNew left by the row before would satisfy the
    // check below.
    writeWhole(settings_.exePath, kOld);
    // Only the first row uses the upper-case checksum, so the order of the rows matters. The rest
    // fall back to the lower-case default of release().
    const std::string sha = first ? upper : "";
    first = false;
    const base::Status st = update::applyUpdate(release(c.url, sha), ctx_, channel());
    ASSERT_TRUE(st.ok()) << c.name << ": " << st.error().message();
    EXPECT_EQ(readWhole(settings_.exePath), kNew) << c.name;
    EXPECT_TRUE(server_.waitForRequest(c.request)) << c.name;
  }
}

// Only the first 200 MiB of an oversize download are written and hashed.
TEST_F(Installation, DownloadStopsAt200MiB) {
  constexpr std::uint64_t kLimit = 209715200;
  // The limit is 200 * 1048576 bytes, and the server is asked for 5 MiB more, 214958080 in all.
  const std::string url = "big.exe?bytes=" + std::to_string(kLimit + 5 * 1048576);
  {
    const base::Status st =
        update::applyUpdate(release(url, sha256Hex("whole file")), ctx_, channel());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "the downloaded file does not match the signed checksum");
    expectUntouched("oversize");
  }
  const base::Status st =
      update::applyUpdate(release(url, sha256Hex(patternBytes(kLimit))), ctx_, channel());
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(std::filesystem::file_size(settings_.exePath), kLimit);
  EXPECT_FALSE(exists(tmpFile()));
}

TEST_F(Installation, OverlappingInstallationGivesUpAtOnce) {
  base::Status first = base::Error("not run");
  // The "hold=go" query keeps the server from finishing its answer until a file named "go" appears
  // in its root, which freezes this installation in the middle of its download.
  std::thread slow([&] {
    first = update::applyUpdate(release("tessaline-0.3.3.exe?hold=go"), ctx_, channel());
  });
  // Without this wait the second call could start first and win, and the test would prove nothing.
  ASSERT_TRUE(server_.waitForRequest("GET /tessaline-0.3.3.exe?hold=go"));
  // Has to return while the first is still held. If it waited for its turn the test would hang
  // here, because "go" is written only on the next line.
  const base::Status second = update::applyUpdate(release("tessaline-0.3.3.exe"), ctx_, channel());
  writeWhole(server_.root() + "/go", "");
  // The thread writes "first", so it may be read only after the join.
  slow.join();

  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "another update is already being installed");
  EXPECT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(readWhole(settings_.exePath), kNew);
  EXPECT_EQ(shell_.restarts(), 1);
  // Once it is over, the next one may run.
  EXPECT_TRUE(update::applyUpdate(release("tessaline-0.3.3.exe"), ctx_, channel()).ok());
}

// Successful replacement goes through ".new" and, when a program is already there, moves that one
// to ".old". This covers the two ends: no program to move aside, and no download to start from.
TEST(ReplaceExe, NeverWritesTheRunningFile) {
  TempDir dir;
  const std::string exe = dir.file("app.exe");
  writeWhole(dir.file("download"), kNew);

  // No executable yet: the new one simply takes the place.
  ASSERT_TRUE(update::replaceExe(dir.file("download"), exe).ok());
  EXPECT_EQ(readWhole(exe), kNew);
  EXPECT_FALSE(exists(exe + ".old"));

  // Unreadable source: nothing changes.
  const base::Status missing = update::replaceExe(dir.file("no-download"), exe);
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(readWhole(exe), kNew);
  EXPECT_FALSE(exists(exe + ".new"));
}

TEST(ReplaceExe, FailedFinalRenamePutsTheOldFileBack) {
  TempDir dir;
  const std::string exe = dir.file("app.exe");
  writeWhole(exe, kOld);
  writeWhole(dir.file("download"), kNew);
  const ino_t running = inodeOf(exe);
  std::vector<std::pair<std::string, std::string>> renames;
  // Records each rename and fails just the second, counting after the append. The others really
  // happen, so the disk is in the true in-between state when the way back is taken.
  auto failSecond = [&](const std::string& from, const std::string& to) -> base::Status {
    renames.emplace_back(from, to);
    if (renames.size() == 2) return base::Error("rename: disk on fire");
    return platform::renameReplace(from, to);
  };
  const base::Status st = update::replaceExe(dir.file("download"), exe, failSecond);
  ASSERT_FALSE(st.ok());
  // The caller gets the error of the failed step, although the rename that restores the old file
  // succeeds after it.
  EXPECT_EQ(st.error().message(), "rename: disk on fire");
  // Three calls: the program moves aside, the new file fails to take its place, and the old one
  // moves back.
  ASSERT_EQ(renames.size(), 3u);
  EXPECT_EQ(renames[0], std::make_pair(exe, exe + ".old"));
  EXPECT_EQ(renames[1], std::make_pair(exe + ".new", exe));
  EXPECT_EQ(renames[2], std::make_pair(exe + ".old", exe));
  EXPECT_EQ(readWhole(exe), kOld);
  EXPECT_EQ(inodeOf(exe), running);
}

TEST(AfterUpdate, WritesOnlyIntoAnExistingUninstallEntry) {
  TempDir dir;
  ::setenv("APPDATA", dir.path().c_str(), 1);
  update::afterUpdate("0.3.3");
  EXPECT_FALSE(platform::openKey(kUninstallKey, platform::KeyAccess::read).ok())
      << "the entry belongs to the installer and must not be created";

  ASSERT_TRUE(platform::createKey(kUninstallKey).ok());
  // Same call as before, but now the entry exists and takes the version.
  update::afterUpdate("0.3.3");
  auto key = platform::openKey(kUninstallKey, platform::KeyAccess::read);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->getString("DisplayVersion").value(), "0.3.3");
  ::unsetenv("APPDATA");
}

// The check as the tray (interactive) and the background task run it.
TEST_F(Installation, CheckReportsEachOutcome) {
  // Signs the version already running. The file it names does exist on the server, so a needless
  // download would show up as an extra request.
  server_.put("same.json", signedManifest(key_, "0.3.2", "tessaline-0.3.3.exe", sha256Hex(kNew)));
  server_.put(
      "http.json",
      signedManifest(key_, "0.3.3", "http://127.0.0.1:" + std::to_string(server_.port()) + "/x.exe",
                     sha256Hex(kNew)));
  struct Case {
    const char* name;
    update::UpdateChannel channel;
    std::string box;        // shown when interactive; empty: none
    std::string log;        // empty: nothing logged
    std::string available;  // availableUpdate afterwards
    int restarts;
  };
  // A channel needs both a key and a URL; emptying either one must count as having none.
  update::UpdateChannel noKey = channel();
  noKey.publicKey.clear();
  update::UpdateChannel noUrl = channel();
  noUrl.manifestUrl.clear();
  // The "set=version:" query makes the server alter a signed member on its way out. A successful
  // installation expects no box, because the program restarts instead.
  const Case cases[] = {
      {"no key: no channel", noKey, "В этой сборке нет канала обновлений.", "", "", 0},
      {"no URL: no channel", noUrl, "В этой сборке нет канала обновлений.", "", "", 0},
      {"manifest not found", channel("tessaline.json?status=404"),
       "Не удалось проверить обновления: HTTP 404", "update check: HTTP 404", "", 0},
      {"tampered manifest", channel("tessaline.json?set=version:0.3.4"),
       "Не удалось проверить обновления: the manifest signature does not match",
       "update check: the manifest signature does not match", "", 0},
      {"same version", channel("same.json"), "Установлена последняя версия (0.3.2).", "", "", 0},
      {"install fails", channel("http.json"), "Обновление не установлено: not https",
       "update 0.3.3: not https", "0.3.3", 0},
      {"installed", channel(), "", "updated to 0.3.3, restarting", "0.3.3", 1},
  };
  // Both modes share the table. In the background no box may appear, even on failure, while log,
  // status and files must come out the same.
  for (bool interactive : {true, false}) {
    for (const Case& c : cases) {
      const std::string what = std::string(c.name) + (interactive ? " (interactive)" : "");
      runtime::RuntimeStatus status;
      FakeShell shell;
      base::BlockingPool ctxPool{2};
      runtime::Context ctx{settings_, status, shell, ctxPool};
      writeWhole(settings_.exePath, kOld);
      // The server's list grows over the whole test, so a row is judged by the difference.
      const std::size_t requestsBefore = server_.requests().size();
      testlog::LogLines log;
      runTask(update::checkAndApplyUpdate(interactive, ctx, c.channel, update::Pacing{}));

      const auto boxes = shell.boxes();
      if (interactive && !c.box.empty()) {
        ASSERT_EQ(boxes.size(), 1u) << what;
        EXPECT_EQ(boxes[0].title, "Tessaline") << what;
        EXPECT_EQ(boxes[0].text, c.box) << what;
        EXPECT_EQ(boxes[0].style, platform::kBoxIconInformation) << what;
      } else {
        EXPECT_TRUE(boxes.empty()) << what;
      }
      const auto lines = log.lines();
      if (c.log.empty()) {
        EXPECT_TRUE(lines.empty()) << what;
      } else {
        EXPECT_EQ(lines, std::vector<std::string>{c.log}) << what;
      }
      EXPECT_EQ(status.availableUpdate.load(), c.available) << what;
      // The change signal must be raised exactly when a version was announced, also if installing
      // it then failed.
      EXPECT_EQ(status.statusChanged.tryTake(), !c.available.empty()) << what;
      EXPECT_EQ(shell.restarts(), c.restarts) << what;
      EXPECT_EQ(readWhole(settings_.exePath), c.restarts ? kNew : kOld) << what;
      if (!c.channel.exists()) {
        EXPECT_EQ(server_.requests().size(), requestsBefore) << what << ": asked the network";
      }
      if (std::string(c.name) == "same version") {
        // One request is the manifest; a second would be the program.
        EXPECT_EQ(server_.requests().size(), requestsBefore + 1) << what << ": downloaded";
      }
    }
  }
}

// A clock that moves only when the update task sleeps.
struct FakeTime {
  // Milliseconds. The start only has to be large enough that going back a few minutes stays above
  // 0, which means "no connection yet".
  std::int64_t now = 1'700'000'000'000;
  std::vector<std::chrono::milliseconds> sleeps;
  // Called after the sleep is recorded and the clock moved on, so it sees the new state. It may
  // throw to end the task.
  std::function<void()> onSleep;

  // The lambdas hold a pointer to this object, which must therefore outlive the task and stay
  // where it is.
  update::Pacing pacing() {
    update::Pacing p;
    p.nowMs = [this] { return now; };
    p.sleep = [this](std::chrono::milliseconds d) -> asio::awaitable<void> {
      sleeps.push_back(d);
      now += d.count();
      if (onSleep) onSleep();
      co_return;
    };
    return p;
  }
};

TEST_F(Installation, BackgroundInstallWaitsForFiveQuietMinutes) {
  struct Case {
    const char* name;
    bool interactive;
    std::int64_t lastUseAgoMs;  // -1: no connection yet (0)
    int quietSteps;
  };
  // The wait goes in steps of 60 seconds until the last use is 300 seconds old: from 120 it takes
  // three steps, from 0 five. At exactly 300 no step is needed, so the limit itself counts as
  // quiet.
  const Case cases[] = {
      {"used 2 minutes ago", false, 120'000, 3},         {"used just now", false, 0, 5},
      {"used exactly 5 minutes ago", false, 300'000, 0}, {"never used", false, -1, 0},
      {"interactive does not wait", true, 1'000, 0},
  };
  for (const Case& c : cases) {
    FakeTime time;
    runtime::RuntimeStatus status;
    FakeShell shell;
    base::BlockingPool ctxPool{2};
    runtime::Context ctx{settings_, status, shell, ctxPool};
    status.lastUseMs = c.lastUseAgoMs < 0 ? 0 : time.now - c.lastUseAgoMs;
    writeWhole(settings_.exePath, kOld);
    std::size_t downloadsBeforeLastSleep = 0;
    // Overwritten at each sleep, so it ends up as the restart count at the last one. Zero shows
    // that nothing was installed before the wait was over; rows without a sleep keep the initial
    // 0.
    time.onSleep = [&] { downloadsBeforeLastSleep = shell.restarts(); };
    runTask(update::checkAndApplyUpdate(c.interactive, ctx, channel(), time.pacing()));
    EXPECT_EQ(time.sleeps, std::vector<std::chrono::milliseconds>(c.quietSteps, 60s)) << c.name;
    EXPECT_EQ(downloadsBeforeLastSleep, 0u) << c.name;
    EXPECT_EQ(shell.restarts(), 1) << c.name;
    EXPECT_EQ(status.availableUpdate.load(), "0.3.3") << c.name;
  }
}

TEST_F(Installation, UpdateLoopChecksAfterTwoMinutesThenEverySixHours) {
  FakeTime time;
  struct Stop {};
  std::size_t requestsAtSecondSleep = 0;
  // The loop has no end of its own while a channel exists, so the second sleep throws. By then one
  // full check lies between the two sleeps, and its requests are counted first.
  time.onSleep = [&] {
    if (time.sleeps.size() == 2) {
      requestsAtSecondSleep = server_.requests().size();
      throw Stop{};
    }
  };
  // The version is the running one, so the check costs a single request and installs nothing.
  server_.put("same.json", signedManifest(key_, "0.3.2", "x.exe", sha256Hex(kNew)));
  EXPECT_THROW(runTask(update::updateLoop(ctx_, channel("same.json"), time.pacing())), Stop);
  EXPECT_EQ(time.sleeps, (std::vector<std::chrono::milliseconds>{120s, 6h}));
  EXPECT_EQ(requestsAtSecondSleep, 1u);

  // Without a channel the loop ends at once, asking nothing.
  FakeTime idle;
  update::UpdateChannel none = channel("same.json");
  none.publicKey.clear();
  runTask(update::updateLoop(ctx_, none, idle.pacing()));
  EXPECT_TRUE(idle.sleeps.empty());
  // Still the one request from the first loop.
  EXPECT_EQ(server_.requests().size(), 1u);
}

}  // namespace
