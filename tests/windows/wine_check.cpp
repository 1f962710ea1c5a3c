// Checks the Win32 platform layer against the real Win32 calls, under Wine
// (run-wine-check builds and runs it; it is not part of the regular build).
// A console program: it prints one line per check and ends with
// "N passed, N failed"; the exit code is 1 when any check failed.
//
// With "--child OUT ARGS..." it writes the arguments it received (as
// processArgs reads them) to OUT and exits: the parent compares them with
// what it passed to startProcess. With "--hold STARTED RELEASE" it writes
// STARTED, waits for RELEASE to appear and writes RELEASE.done: a program
// that runs while the parent renames its executable.
#include "app/datadir.h"
#include "base/log.h"
#include "platform/args.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "platform/tray_backend.h"
#include "platform/windows/command_line.h"
#include "platform/windows/owner_only.h"
#include "platform/windows/wide.h"
#include "runtime/names.h"
#include "runtime/shell.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Plain ints are enough: check() is the one place that changes these counters, and it runs on the
// main thread only. The helper threads below collect their findings in variables that are checked
// after the join.
int passed = 0;
int failed = 0;

// Counts the outcome and prints one line. The detail is printed for a passing check too, so
// callers can hand in measured values as well as error texts.
void check(bool ok, const std::string& what, const std::string& detail = "") {
  (ok ? passed : failed)++;
  std::printf("%s: %s%s%s\n", ok ? "PASS" : "FAIL", what.c_str(), detail.empty() ? "" : " -- ",
              detail.c_str());
  // Flushed line by line, so that the results so far are visible even when a later step hangs or
  // crashes.
  std::fflush(stdout);
}

// Gives "ok" for a success and asks for the error only on a failure, so a caller can pass any
// result as the detail of a check without testing it first.
template <typename T>
std::string errorText(const base::Result<T>& r) {
  return r.ok() ? "ok" : r.error().message();
}

// Polls until done() or the limit; the limit only keeps a broken run from
// hanging and is far above what any step needs.
template <typename Fn>
bool waitFor(Fn done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  // The steady clock does not jump when the system time is set, so the limit holds.
  const auto end = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so done() runs at least once. False means that
  // the limit passed while the condition was still unmet.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string tempDir() {
  wchar_t buf[MAX_PATH + 1];
  // On success the return value is the length without the NUL, which is why the view is built from
  // buf and n. A failed call returns 0 and gives an empty string.
  const DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  return platform::win::narrow(std::wstring_view(buf, n));
}

// ---- registry ----

void registryChecks() {
  using platform::KeyAccess;
  const std::string base = "Software\\TessalineWineCheck";
  // Several levels below base are missing at first, and one has a Cyrillic name: creating this one
  // key tests both the making of parents and the conversion of names.
  const std::string deep = base + "\\Классы\\shell\\open\\command";

  auto key = platform::createKey(deep, KeyAccess::full);
  check(key.ok(), "createKey makes the key and its missing parents", errorText(key));
  if (!key) return;

  struct Value {
    std::string name;
    std::string text;
  };
  // The empty name is the default value of the key, and the second entry has a name but an empty
  // text. The 20000 characters of the last one make sure that reading does not depend on a small
  // fixed buffer.
  const Value values[] = {
      {"", "\"C:\\Program Files\\Tessaline\\tessaline.exe\" --warp-url \"%1\""},
      {"URL Protocol", ""},
      {"Имя", "Пауза \xF0\x9F\x92\x8E"},  // Cyrillic and a character outside the BMP
      {"long", std::string(20000, 'x')},
  };
  for (const Value& v : values) {
    // Written and read back through the same key, which was opened with full access. A failed
    // write is reported first, since the text read afterwards would then say little.
    auto st = key->setString(v.name, v.text);
    auto got = key->getString(v.name);
    check(st.ok() && got.ok() && *got == v.text, "string value round trip: '" + v.name + "'",
          st.ok() ? errorText(got) : st.error().message());
  }
  // Written by Win32 directly: REG_SZ data counts its NUL, so the NUL must be
  // in the stored size.
  {
    // A second handle to the same key, opened without the platform layer, shows what is really
    // stored and can store data that setString would not produce.
    HKEY raw = nullptr;
    RegOpenKeyExW(HKEY_CURRENT_USER, platform::win::widen(deep).c_str(), 0, KEY_ALL_ACCESS, &raw);
    wchar_t data[64] = {};
    // bytes goes in as the size of the buffer and comes out as the size of the stored data, so it
    // has to be set again before the next query.
    DWORD type = 0, bytes = sizeof data;
    RegQueryValueExW(raw, L"URL Protocol", nullptr, &type, reinterpret_cast<BYTE*>(data), &bytes);
    check(type == REG_SZ && bytes == sizeof(wchar_t), "an empty REG_SZ is stored as one NUL",
          std::to_string(bytes) + " bytes");
    bytes = sizeof data;
    RegQueryValueExW(raw, L"\x0418\x043c\x044f", nullptr, &type, reinterpret_cast<BYTE*>(data),
                     &bytes);
    // "Пауза " is 6 units, the gem a surrogate pair, then the NUL.
    check(bytes == (8 + 1) * sizeof(wchar_t) && data[8] == L'\0',
          "a REG_SZ is stored as UTF-16 with its NUL counted", std::to_string(bytes) + " bytes");

    const DWORD number = 42;
    RegSetValueExW(raw, L"number", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number),
                   sizeof number);
    // Three units, 6 bytes, and no NUL. A reader that drops the last unit without looking at it
    // would return "ab" here instead of "abc".
    const wchar_t unterminated[] = {L'a', L'b', L'c'};
    RegSetValueExW(raw, L"unterminated", 0, REG_SZ, reinterpret_cast<const BYTE*>(unterminated),
                   sizeof unterminated);
    RegCloseKey(raw);
  }
  // The value exists but is not a string. getString has to report it in the same way as a value
  // that is absent.
  auto number = key->getString("number");
  check(!number.ok() && number.error().is(base::kNotFound), "a REG_DWORD reads as not found",
        errorText(number));
  auto unterminated = key->getString("unterminated");
  check(unterminated.ok() && *unterminated == "abc", "REG_SZ data without its NUL reads whole",
        errorText(unterminated));
  auto missing = key->getString("missing");
  check(!missing.ok() && missing.error().is(base::kNotFound), "a missing value is not found",
        errorText(missing));
  // The length is given because a plain literal would end at the NUL. Stored as a string, the text
  // would be cut to "a" for readers that stop at the first NUL, so setString must return an error.
  auto nul = key->setString("nul", std::string("a\0b", 3));
  check(!nul.ok(), "a value with a NUL inside is refused", errorText(nul));

  // Depends on the loop above having stored this value. The second call shows that the first one
  // really removed it.
  auto del = key->deleteValue("Имя");
  auto delAgain = key->deleteValue("Имя");
  check(del.ok() && !delAgain.ok() && delAgain.error().is(base::kNotFound),
        "deleteValue, then not found", errorText(delAgain));

  auto readOnly = platform::openKey(deep, KeyAccess::read);
  check(readOnly.ok(), "openKey for reading", errorText(readOnly));
  if (readOnly) {
    // The error must differ from "not found": a caller has to be able to tell a refused write from
    // a missing key.
    auto denied = readOnly->setString("x", "y");
    check(!denied.ok() && !denied.error().is(base::kNotFound), "a read-only key refuses a write",
          errorText(denied));
    auto got = readOnly->getString("");
    check(got.ok(), "a read-only key reads", errorText(got));
  }
  auto setOnly = platform::openKey(deep, KeyAccess::setValue);
  check(setOnly.ok(), "openKey to set values", errorText(setOnly));
  if (setOnly) {
    // Replaces the default value written earlier. The read through the same handle must then fail,
    // because the access asked for covers setting values only.
    auto set = setOnly->setString("", "restored");
    auto read = setOnly->getString("");
    check(set.ok() && !read.ok(), "a set-value key writes but does not read",
          set.ok() ? errorText(read) : set.error().message());
  }

  auto absent = platform::openKey(base + "\\absent", KeyAccess::read);
  check(!absent.ok() && absent.error().is(base::kNotFound), "openKey of a missing key: not found",
        errorText(absent));

  key = base::Error("closed");  // the key is closed before it is deleted
  // This key still holds "open". If the call went through, the deletions below would find their
  // keys already gone and fail.
  auto parent = platform::deleteKey(base + "\\Классы\\shell");
  check(!parent.ok(), "deleteKey refuses a key with subkeys", errorText(parent));
  // Innermost first, because deleteKey refuses a key that still has subkeys. The last entry
  // removes base itself, so the check leaves nothing behind in the registry.
  const std::string order[] = {deep, base + "\\Классы\\shell\\open", base + "\\Классы\\shell",
                               base + "\\Классы", base};
  // Collected over the loop so that a good run prints one line for the whole chain, while a failed
  // deletion is named on a line of its own.
  bool allDeleted = true;
  for (const std::string& k : order) {
    auto st = platform::deleteKey(k);
    if (!st) {
      allDeleted = false;
      check(false, "deleteKey " + k, st.error().message());
    }
  }
  auto gone = platform::openKey(base, KeyAccess::read);
  check(allDeleted && !gone.ok() && gone.error().is(base::kNotFound),
        "keys deleted innermost first are gone", errorText(gone));
  auto again = platform::deleteKey(base);
  check(!again.ok() && again.error().is(base::kNotFound), "deleteKey of a missing key: not found",
        errorText(again));
}

// ---- processes ----

int runChild(const std::vector<std::string>& args) {
  // args: program, --child, OUT, then the arguments to report.
  std::string out;
  // Each argument is written as its length in bytes, a colon and the bytes: "plain" and "" become
  // "5:plain0:". With the length in front, an argument may hold colons, quotes or tabs, or be
  // empty, and still be told apart from its neighbours.
  for (std::size_t i = 3; i < args.size(); ++i) {
    out += std::to_string(args[i].size());
    out += ':';
    out += args[i];
  }
  // Written under another name and then renamed, because the parent polls for the final name and
  // reads the file as soon as it exists. Writing in place could let it read half the output.
  const std::string tmp = args[2] + ".tmp";
  if (!platform::writeFile(tmp, out, 0600)) return 3;
  return platform::renameReplace(tmp, args[2]).ok() ? 0 : 4;
}

int runHold(const std::vector<std::string>& args) {
  // args: program, --hold, STARTED, RELEASE.
  if (!platform::writeFile(args[2], "running", 0600)) return 3;
  // The limit of waitFor also ends this process when the parent dies before it writes RELEASE, so
  // no holder stays behind for good.
  if (!waitFor([&] { return platform::pathExists(args[3]); })) return 4;
  // Written after the wait, while the executable already has another name: the file proves that
  // the process still ran at that point.
  return platform::writeFile(args[3] + ".done", "done", 0600).ok() ? 0 : 5;
}

// Reads back what runChild wrote. For "5:plain0:" the first colon is at 1, so 5 bytes are taken
// from 2 and i moves to 7; there the length is 0, an empty string is added and i reaches 9, the
// end.
std::vector<std::string> decodeChild(const std::string& bytes) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t colon = bytes.find(':', i);
    // A single marker instead of a partial list: it cannot match the expected arguments, so broken
    // output shows up in the comparison.
    if (colon == std::string::npos) return {"<bad child output>"};
    const std::size_t n = std::stoul(bytes.substr(i, colon - i));
    out.push_back(bytes.substr(colon + 1, n));
    i = colon + 1 + n;
  }
  return out;
}

void processChecks(const std::string& dir) {
  // The program starts itself as the child, so no second executable has to be built.
  const std::string exe = platform::executablePath();
  check(exe.size() > 4 && exe.substr(exe.size() - 4) == ".exe" && platform::pathExists(exe),
        "executablePath names this program", exe);

  // Arguments that a careless command line would change. An empty one vanishes unless it is
  // quoted. "C:\my dir\" needs quotes for its space, and then its last backslash must be doubled
  // or it would escape the closing quote.
  const std::vector<std::string> tricky = {
      "plain",
      "",
      "two words",
      "tab\there",
      "C:\\dir\\",
      "C:\\my dir\\",
      "C:\\my dir\\\\",
      "quote\"inside",
      "back\\\"slash quote",
      "\\\\\"",
      "\"",
      "--warp-url",
      "com.cloudflare.warp://x/auth?token=abc&next=1",
      "Пауза \xF0\x9F\x92\x8E",
      "  leading and trailing  ",
  };
  for (bool hidden : {true, false}) {
    // A name for each round, so that the second round cannot take the file of the first one for
    // its own output.
    const std::string out = platform::joinPath(dir, hidden ? "child-hidden.txt" : "child.txt");
    // The child sees its program name in front of these, so OUT is its args[2] and the tricky ones
    // start at index 3, where runChild begins to report.
    std::vector<std::string> args = {"--child", out};
    args.insert(args.end(), tricky.begin(), tricky.end());
    auto st = platform::startProcess(exe, args, hidden);
    check(st.ok(), std::string("startProcess ") + (hidden ? "hidden" : "visible"), errorText(st));
    if (!st) continue;
    const bool arrived = waitFor([&] { return platform::pathExists(out); });
    auto got = platform::readFile(out);
    std::string detail;
    if (got) {
      const auto back = decodeChild(*got);
      for (std::size_t i = 0; i < std::max(back.size(), tricky.size()); ++i) {
        const std::string a = i < back.size() ? back[i] : "<none>";
        const std::string b = i < tricky.size() ? tricky[i] : "<none>";
        if (a != b) detail += "[" + std::to_string(i) + "] got <" + a + "> want <" + b + "> ";
      }
    } else {
      detail = errorText(got);
    }
    check(arrived && got.ok() && detail.empty(),
          "the child receives every argument unchanged (CommandLineToArgvW)", detail);
  }

  auto missing = platform::startProcess(platform::joinPath(dir, "no such program.exe"), {}, true);
  // rfind with position 0 tests whether the message begins with the prefix. Both the wording and
  // the kind of the error are part of what startProcess has to deliver.
  check(!missing.ok() && missing.error().message().rfind("fork/exec ", 0) == 0 &&
            missing.error().is(base::kNotFound),
        "startProcess of a missing program fails as not found", errorText(missing));
  auto empty = platform::startProcess("", {}, true);
  check(!empty.ok() && empty.error().message() == "exec: no command", "startProcess of nothing",
        errorText(empty));
}

// ---- files ----

void fileChecks(const std::string& dir) {
  // Three folders are missing at this point, one with a space and one with a Cyrillic name. The
  // last two come in one piece with the separator already inside.
  const std::string nested = platform::joinPath(platform::joinPath(dir, "a b"), "Ящик\\c");
  auto made = platform::makeDirs(nested, 0700);
  // The same folder again, this time with a trailing backslash, which must not be taken for one
  // more, nameless level.
  auto again = platform::makeDirs(nested + "\\", 0700);
  check(made.ok() && again.ok() && platform::pathExists(nested),
        "makeDirs creates missing parents and accepts an existing folder", errorText(made));

  const std::string file = platform::joinPath(nested, "device.json");
  // Bytes that a text-mode stream would alter: "\r\n" and "\n" would be translated and 0x1A taken
  // as the end of the file. The text has 23 characters; the length of 24 takes in the literal's
  // own NUL, so the data also ends in one.
  const std::string bytes = std::string("line\r\nnext\n\0binary\x1a end", 24);
  auto wrote = platform::writeFile(file, bytes, 0600);
  auto read = platform::readFile(file);
  check(wrote.ok() && read.ok() && *read == bytes, "writeFile/readFile keep bytes as they are",
        wrote.ok() ? errorText(read) : wrote.error().message());

  // The parent exists but is a file, so no folder can be made below it and success must not be
  // reported.
  auto notDir = platform::makeDirs(platform::joinPath(file, "sub"), 0700);
  check(!notDir.ok(), "makeDirs below a file fails", errorText(notDir));

  const std::string next = file + ".new";
  (void)platform::writeFile(next, "new", 0600);
  // The destination already exists here, with the bytes written above. Afterwards it must hold the
  // new text and the source name must be gone.
  auto renamed = platform::renameReplace(next, file);
  auto after = platform::readFile(file);
  check(renamed.ok() && after.ok() && *after == "new" && !platform::pathExists(next),
        "renameReplace replaces the destination", errorText(renamed));

  // The attribute, not a refused write: Wine keeps it as Unix mode bits,
  // which do not stop root.
  const std::wstring wfile = platform::win::widen(file);
  auto ro = platform::setFileMode(file, 0400);
  // Read between the two calls, since the second one takes the attribute away again. A failed read
  // returns INVALID_FILE_ATTRIBUTES, which has all bits set: it would satisfy the first test but
  // not the second, so the check still fails.
  const DWORD roAttrs = GetFileAttributesW(wfile.c_str());
  auto rw = platform::setFileMode(file, 0600);
  const DWORD rwAttrs = GetFileAttributesW(wfile.c_str());
  check(ro.ok() && rw.ok() && (roAttrs & FILE_ATTRIBUTE_READONLY) &&
            !(rwAttrs & FILE_ATTRIBUTE_READONLY),
        "setFileMode without the owner-write bit makes the file read-only, and back",
        ro.ok() ? errorText(rw) : ro.error().message());
  auto modeMissing = platform::setFileMode(platform::joinPath(nested, "absent"), 0600);
  check(!modeMissing.ok() && modeMissing.error().is(base::kNotFound),
        "setFileMode of a missing file: not found", errorText(modeMissing));

  const std::string log = platform::joinPath(nested, "tessaline.log");
  // Opened and closed once per line, so the second line has to be added to a file that already has
  // content. If an open fails, nothing is written and the comparison of the text below reports it.
  for (const char* line : {"one\n", "two\n"}) {
    std::FILE* f = platform::openAppend(log, 0600);
    if (f != nullptr) {
      std::fputs(line, f);
      std::fclose(f);
    }
  }
  auto logText = platform::readFile(log);
  check(logText.ok() && *logText == "one\ntwo\n", "openAppend appends", errorText(logText));

  const std::string absent = platform::joinPath(nested, "absent.json");
  auto none = platform::readFile(absent);
  // The expected message is this prefix followed by some text from the system. That text depends
  // on the language, so it must merely be present and must not end in a line break, as the
  // system's own messages do.
  const std::string prefix = "open " + absent + ": ";
  const std::string msg = none.ok() ? "" : none.error().message();
  check(!none.ok() && none.error().is(base::kNotFound) && msg.rfind(prefix, 0) == 0 &&
            msg.size() > prefix.size() && msg.back() != '\n' && msg.back() != '\r',
        "readFile of a missing file: not found, with the system's text", msg);
  check(!platform::pathExists(absent), "pathExists is false for a missing file");

  // One separator goes between the parts, none is added when the first part already ends in one,
  // and an empty first part leaves the second as it is.
  check(platform::joinPath("C:\\data", "x") == "C:\\data\\x" &&
            platform::joinPath("C:\\data\\", "x") == "C:\\data\\x" &&
            platform::joinPath("", "x") == "x" && platform::pathSeparator() == '\\',
        "joinPath uses a backslash");
}

void removalChecks(const std::string& dir) {
  const std::string tree = platform::joinPath(dir, "tree");
  const std::string outside = platform::joinPath(dir, "outside");
  (void)platform::makeDirs(platform::joinPath(tree, "x\\y"), 0700);
  (void)platform::makeDirs(outside, 0700);
  (void)platform::writeFile(platform::joinPath(tree, "x\\y\\file"), "1", 0600);
  (void)platform::writeFile(platform::joinPath(tree, "readonly"), "1", 0400);
  (void)platform::writeFile(platform::joinPath(outside, "keep"), "1", 0600);
  // A link inside the tree to a folder outside it: removed, never entered.
  const std::wstring link = platform::win::widen(platform::joinPath(tree, "link"));
  // The unprivileged flag allows the link without administrator rights where the system is set up
  // for it. It can still fail, and then only the check that needs the link is left out.
  const bool linked = CreateSymbolicLinkW(link.c_str(), platform::win::widen(outside).c_str(),
                                          SYMBOLIC_LINK_FLAG_DIRECTORY |
                                              SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0;
  if (!linked) std::printf("info: no directory links here (%lu)\n", GetLastError());

  // Passed with a trailing backslash, which must not keep the folder itself from being removed.
  auto removed = platform::removeTree(tree + "\\");
  check(removed.ok() && !platform::pathExists(tree),
        "removeTree deletes a folder with read-only files in it", errorText(removed));
  if (linked) {
    // Had the removal gone through the link, this file would have been deleted along with the
    // tree.
    check(platform::pathExists(platform::joinPath(outside, "keep")),
          "removeTree leaves what a link inside points to");
  }
  // An absent tree counts as removed, unlike an absent file, for which removeFile below reports
  // "not found".
  auto absent = platform::removeTree(tree);
  check(absent.ok(), "removeTree of nothing is success", errorText(absent));

  const std::string file = platform::joinPath(dir, "update.tmp");
  // The first text has 9 bytes and the second 6, so a file that was not truncated would still show
  // the end of "partial" after "whole". The unchanged "\n" shows that line ends are not
  // translated.
  auto opened = platform::openTruncate(file, 0700);
  if (opened) {
    std::fputs("partial\r\n", *opened);
    std::fclose(*opened);
  }
  auto reopened = platform::openTruncate(file, 0700);
  if (reopened) {
    std::fputs("whole\n", *reopened);
    std::fclose(*reopened);
  }
  auto text = platform::readFile(file);
  check(opened.ok() && reopened.ok() && text.ok() && *text == "whole\n",
        "openTruncate truncates and writes bytes as they are", errorText(text));
  // openTruncate makes the file but not the folder it belongs in; a missing folder comes back as
  // an error.
  auto badDir = platform::openTruncate(platform::joinPath(dir, "absent\\file"), 0700);
  check(!badDir.ok() && badDir.error().is(base::kNotFound), "openTruncate in a missing folder",
        errorText(badDir));

  (void)platform::setFileMode(file, 0400);
  // The file was made read-only just before, and Windows refuses to delete such a file as it
  // stands, so removeFile has to deal with the attribute itself.
  auto gone = platform::removeFile(file);
  auto again = platform::removeFile(file);
  check(
      gone.ok() && !platform::pathExists(file) && !again.ok() && again.error().is(base::kNotFound),
      "removeFile deletes a read-only file, then reports not found",
      gone.ok() ? errorText(again) : gone.error().message());
}

// Wine derives a file's access list from its Unix mode bits and does not
// keep one that is set, so the run script makes the files with the modes
// (TL_ACCESS_DIR holds "0600", "0604" and "0644").
void accessChecks(const std::string& dir) {
  const std::string files = std::getenv("TL_ACCESS_DIR") ? std::getenv("TL_ACCESS_DIR") : "";
  if (files.empty()) {
    // Counted as a failure rather than skipped, so that a run without the prepared files cannot
    // pass unnoticed.
    check(false, "othersMayRead", "TL_ACCESS_DIR is not set");
    return;
  }
  // 0604 opens the file to others but not to the group, so it shows that the right of others alone
  // is enough for the answer to be true.
  const struct {
    const char* name;
    bool shared;
  } cases[] = {{"0600", false}, {"0604", true}, {"0644", true}};
  for (const auto& c : cases) {
    auto shared = platform::othersMayRead(platform::joinPath(files, c.name));
    check(shared.ok() && *shared == c.shared,
          std::string("othersMayRead of a file with mode ") + c.name,
          shared.ok() ? (*shared ? "true" : "false") : shared.error().message());
  }
  // The answer must be an error and not "false": a caller would otherwise take a missing file for
  // a private one.
  auto missing = platform::othersMayRead(platform::joinPath(dir, "absent"));
  check(!missing.ok() && missing.error().is(base::kNotFound), "othersMayRead of a missing file",
        errorText(missing));
}

void environmentChecks() {
  // Kept because the variable is removed from this process below and has to be put back for
  // whatever runs afterwards.
  const std::string appData = platform::appDataEnv();
  auto root = platform::userDataRoot();
  check(!appData.empty() && root.ok() && *root == appData, "userDataRoot is APPDATA", appData);
  // A null value deletes the variable. An empty data root has to be an error, since paths joined
  // to an empty string would become relative to the current folder.
  SetEnvironmentVariableW(L"APPDATA", nullptr);
  auto noRoot = platform::userDataRoot();
  check(platform::appDataEnv().empty() && !noRoot.ok(), "without APPDATA there is no data root",
        errorText(noRoot));
  SetEnvironmentVariableW(L"APPDATA", platform::win::widen(appData).c_str());
  // More than 400 characters, so a buffer of MAX_PATH (260) would not hold it. The report shows
  // the first 40 bytes only, to keep its line short.
  const std::string value = "C:\\Users\\Пётр\\proxy \xF0\x9F\x92\x8E " + std::string(400, 'x');
  SetEnvironmentVariableW(L"TL_CHECK_ЗНАЧЕНИЕ", platform::win::widen(value).c_str());
  check(platform::environment("TL_CHECK_ЗНАЧЕНИЕ") == value &&
            platform::environment("TL_CHECK_ABSENT").empty(),
        "environment reads a value outside the ANSI code page, longer than MAX_PATH",
        platform::environment("TL_CHECK_ЗНАЧЕНИЕ").substr(0, 40));
  check(!platform::hostName().empty(), "hostName", platform::hostName());
  // Printed without a check, because the right answer depends on how the program was started.
  std::printf("info: stderrIsTerminal=%d\n", platform::stderrIsTerminal() ? 1 : 0);
}

// ---- command lines ----

// What CommandLineToArgvW (the C runtime's rules) makes of a command line.
std::vector<std::string> splitCommandLine(const std::string& line) {
  int count = 0;
  wchar_t** wargv = CommandLineToArgvW(platform::win::widen(line).c_str(), &count);
  std::vector<std::string> out;
  // Returned as a single marker so that the comparison with the expected arguments fails and the
  // report says why.
  if (wargv == nullptr) return {"<CommandLineToArgvW failed>"};
  for (int i = 0; i < count; ++i) out.push_back(platform::win::narrow(wargv[i]));
  // The pointers and the strings lie in one block, so one call frees everything; the strings were
  // copied out before.
  LocalFree(wargv);
  return out;
}

void commandLineChecks() {
  // Every argument of up to four characters from the ones quoting cares
  // about, each alone and each between two others.
  const std::string alphabet = std::string("a \\\"\t", 5);
  // Starts with the empty argument, from which the loop builds the longer ones.
  std::vector<std::string> all = {""};
  // start and end enclose the strings of the previous length, and each of them is extended by each
  // of the 5 characters. That gives 1 + 5 + 25 + 125 + 625 = 781 arguments.
  for (std::size_t start = 0, len = 1; len <= 4; ++len) {
    // Taken before the loop because the vector grows inside it: without the fixed end, the strings
    // just added would be extended in the same round.
    const std::size_t end = all.size();
    for (std::size_t i = start; i < end; ++i) {
      for (char c : alphabet) all.push_back(all[i] + c);
    }
    start = end;
  }
  // The space forces quotes around the program name, which CommandLineToArgvW reads by rules of
  // its own, so it is compared along with the arguments.
  const std::string exe = "C:\\Program Files\\Тессалин\\tessaline.exe";
  std::string firstBad;
  int bad = 0;
  for (const std::string& arg : all) {
    // The neighbours are chosen to expose quoting that leaks from one argument into the next: the
    // left one ends in a backslash and the right one is a backslash and a quote.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{arg}, std::vector<std::string>{"x\\", arg, "\\\""}}) {
      auto line = platform::win::commandLine(exe, args);
      std::vector<std::string> want = {exe};
      want.insert(want.end(), args.begin(), args.end());
      if (!line || splitCommandLine(*line) != want) {
        // The first failure is kept and the rest are counted, since one fault in the quoting can
        // spoil hundreds of the arguments.
        if (bad++ == 0) firstBad = "<" + arg + "> as <" + (line ? *line : "refused") + ">";
      }
    }
  }
  check(bad == 0,
        "commandLine round trip through CommandLineToArgvW: " + std::to_string(all.size()) +
            " arguments, alone and between others",
        std::to_string(bad) + " wrong, first " + firstBad);

  const struct {
    std::string exe;
    std::vector<std::string> args;
  } cases[] = {
      {"C:\\Windows\\system32\\rundll32.exe",
       {"url.dll,FileProtocolHandler", "http://127.0.0.1:45880/?a=1&b=\"2\""}},
      {"Z:\\Пауза\\tessaline.exe", {"--warp-url", "com.cloudflare.warp://x/auth?token=a b"}},
      {"C:\\dir with space\\x.exe", {"C:\\my dir\\", "-dir=C:\\Профиль\\Tessaline\\"}},
      {"x.exe", {"\xF0\x9F\x92\x8E", "", "  "}},
  };
  for (const auto& c : cases) {
    auto line = platform::win::commandLine(c.exe, c.args);
    std::vector<std::string> want = {c.exe};
    want.insert(want.end(), c.args.begin(), c.args.end());
    // The line itself is printed even when the check passes, so its quoting can be read in the
    // report.
    check(line.ok() && splitCommandLine(*line) == want, "commandLine round trip for " + c.exe,
          line.ok() ? *line : line.error().message());
  }
}

// ---- owner-only files ----

bool underWine() {
  // Wine's ntdll exports this function and that of Windows does not. ntdll is loaded in every
  // process, so its handle can be asked for without loading it.
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// A copy of what an access list says, independent of the descriptor it came from. sids[i] and
// masks[i] belong to the same entry. When error is set, the other fields do not describe a list.
struct AccessList {
  std::string error;
  bool isProtected = false;
  std::vector<std::vector<BYTE>> sids;  // of the entries that allow
  std::vector<ACCESS_MASK> masks;
  int others = 0;    // entries of any other type
  std::string text;  // every entry, for the report
};

AccessList accessOf(PSECURITY_DESCRIPTOR sd) {
  AccessList out;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  // A protected list takes no entries from the parent folder.
  out.isProtected = (control & SE_DACL_PROTECTED) != 0;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  // A descriptor without a list, or with a null one, grants everyone full access. An empty list is
  // the opposite, as it admits nobody, and therefore is not an error here.
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present || !dacl) {
    out.error = "no access list (everyone may use it)";
    return out;
  }
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(dacl, i, &entry)) continue;
    const auto* header = static_cast<ACE_HEADER*>(entry);
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);  // same layout for denied
    wchar_t* sidText = nullptr;
    ConvertSidToStringSidW(&allowed->SidStart, &sidText);
    char buf[64];
    std::snprintf(buf, sizeof buf, " type=%d flags=0x%x mask=0x%lx; ", header->AceType,
                  header->AceFlags, static_cast<unsigned long>(allowed->Mask));
    // sidText stays null when the SID cannot be converted and is then shown as "?"; LocalFree
    // accepts null.
    out.text += (sidText ? platform::win::narrow(sidText) : "?") + buf;
    LocalFree(sidText);
    // An entry that denies or is of another kind is counted but not stored, so sids and masks
    // describe entries that allow and nothing else.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      ++out.others;
      continue;
    }
    // SidStart is just the first part of a SID of variable length, which runs on behind the
    // structure. The real length comes from GetLengthSid, and the bytes are copied so that they
    // outlive the descriptor.
    const BYTE* sid = reinterpret_cast<const BYTE*>(&allowed->SidStart);
    out.sids.emplace_back(sid, sid + GetLengthSid(&allowed->SidStart));
    out.masks.push_back(allowed->Mask);
  }
  return out;
}

// Reads the list from the file itself, so the result shows what the file system kept and not what
// was asked for.
AccessList readAccess(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc =
      GetNamedSecurityInfoW(platform::win::widen(path).c_str(), SE_FILE_OBJECT,
                            DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) {
    AccessList out;
    out.error = platform::win::winError("GetNamedSecurityInfoW", rc).message();
    return out;
  }
  AccessList out = accessOf(sd);
  // The system allocated the descriptor, and the list lies inside it. It can be freed here because
  // accessOf has copied what it needs.
  LocalFree(sd);
  return out;
}

std::string describe(const AccessList& a) {
  if (!a.error.empty()) return a.error;
  return std::string("protected=") + (a.isProtected ? "1" : "0") + " " + a.text;
}

// The buffer has the largest size a SID can have and is cut to the real one afterwards: the
// comparison with stored SIDs covers the length too. The empty result of a failure equals no
// entry.
std::vector<BYTE> systemSid() {
  std::vector<BYTE> buf(SECURITY_MAX_SID_SIZE);
  DWORD size = static_cast<DWORD>(buf.size());
  if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, buf.data(), &size)) return {};
  buf.resize(size);
  return buf;
}

// Windows keeps the list as it was set: one entry, the current user with full
// control, protected. Wine keeps Unix mode bits instead and makes a list up
// from them, with the system account beside the owner and never protected:
// there the list must admit nobody else.
bool isOwnerOnly(const AccessList& a) {
  const std::vector<BYTE> user = platform::win::currentUserSid();
  // An unreadable list and one with entries that deny, or of other kinds, both count as not
  // owner-only, on Windows and under Wine.
  if (!a.error.empty() || a.others != 0) return false;
  if (!underWine()) {
    return a.isProtected && a.sids.size() == 1 && a.sids[0] == user &&
           a.masks[0] == FILE_ALL_ACCESS;
  }
  // Starts as false, so a list without an entry for the user is rejected even if it admits nobody
  // else.
  bool userFull = false;
  for (std::size_t i = 0; i < a.sids.size(); ++i) {
    // Full access is required of the user's entry. The system account may have any mask, and any
    // third account ends the loop with false.
    if (a.sids[i] == user) userFull = a.masks[i] == FILE_ALL_ACCESS;
    if (a.sids[i] != user && a.sids[i] != systemSid()) return false;
  }
  return userFull;
}

void ownerOnlyChecks(const std::string& dir) {
  if (underWine()) {
    std::printf(
        "info: Wine keeps mode bits, not access lists: files are checked for admitting "
        "nobody else\n");
  }
  {
    // What every owner-only file gets, as handed to Windows.
    platform::win::OwnerOnlyAccess owner;
    AccessList built;
    if (owner.error() == ERROR_SUCCESS) {
      built = accessOf(owner.descriptor());
    } else {
      built.error = platform::win::winError("not built", owner.error()).message();
    }
    const std::vector<BYTE> user = platform::win::currentUserSid();
    // built.error comes first: when the descriptor could not be built, the conditions behind it
    // are not evaluated, so neither sids[0] nor the descriptor is touched.
    check(built.error.empty() && built.isProtected && built.sids.size() == 1 && built.others == 0 &&
              !user.empty() && built.sids[0] == user && built.masks[0] == FILE_ALL_ACCESS &&
              owner.attributes()->lpSecurityDescriptor == owner.descriptor() &&
              IsValidSecurityDescriptor(owner.descriptor()),
          "the owner-only descriptor: protected, the current user alone with full control",
          describe(built));
  }
  const std::string folder = platform::joinPath(dir, "доступ");
  (void)platform::makeDirs(folder, 0700);
  auto path = [&](const char* name) { return platform::joinPath(folder, name); };
  // Opens, writes and closes, and turns the null pointer of a failed open into a Status, so that
  // it fits the make functions in the table below.
  auto append = [](const std::string& p, unsigned mode) {
    std::FILE* f = platform::openAppend(p, mode);
    if (f == nullptr) return base::Status(base::Error("openAppend failed"));
    std::fputs("line\n", f);
    std::fclose(f);
    return base::Status();
  };
  auto truncate = [](const std::string& p, unsigned mode) {
    auto f = platform::openTruncate(p, mode);
    if (!f) return base::Status(f.error());
    std::fclose(*f);
    return base::Status();
  };
  // The files are made when the loop calls make, not when the table is built. The two setFileMode
  // cases first write the file with the opposite mode, so the mode set later must change an access
  // list that already exists.
  const struct {
    const char* what;
    std::string file;
    std::function<base::Status()> make;
    bool ownerOnly;
  } cases[] = {
      {"writeFile 0600 (device.json)", path("device.json"),
       [&] { return platform::writeFile(path("device.json"), "{}", 0600); }, true},
      {"openAppend 0600 (the log)", path("tessaline.log"),
       [&] { return append(path("tessaline.log"), 0600); }, true},
      {"openTruncate 0700 (update.tmp)", path("update.tmp"),
       [&] { return truncate(path("update.tmp"), 0700); }, true},
      {"writeFile 0644 (an icon)", path("icon.ico"),
       [&] { return platform::writeFile(path("icon.ico"), "ico", 0644); }, false},
      {"setFileMode 0600 on a file made 0644", path("key.txt"),
       [&] {
         (void)platform::writeFile(path("key.txt"), "key", 0644);
         return platform::setFileMode(path("key.txt"), 0600);
       },
       true},
      {"setFileMode 0644 on an owner-only file", path("shared.txt"),
       [&] {
         (void)platform::writeFile(path("shared.txt"), "x", 0600);
         return platform::setFileMode(path("shared.txt"), 0644);
       },
       false},
  };
  for (const auto& c : cases) {
    auto st = c.make();
    const AccessList access = readAccess(c.file);
    auto others = platform::othersMayRead(c.file);
    // An owner-only file must have the strict list, and othersMayRead must agree. For the others
    // it is enough that the list is readable, unprotected and not owner-only; what othersMayRead
    // says of them depends on the folder, so it is not compared.
    const bool ok = st.ok() && (c.ownerOnly ? isOwnerOnly(access) && others.ok() && !*others
                                            : access.error.empty() && !access.isProtected &&
                                                  !isOwnerOnly(access));
    check(ok,
          std::string(c.what) +
              (c.ownerOnly ? ": only the current user may use it" : ": what the folder passes on"),
          st.ok() ? describe(access) : st.error().message());
  }
  // A file that exists keeps its access list when written again, as a
  // file keeps its mode bits on POSIX (keygen sets the mode after writing).
  auto rewrite = platform::writeFile(path("icon.ico"), "again", 0600);
  // This file was made with 0644 in the loop above. The write with 0600 has just gone over it, and
  // its list must still not be owner-only.
  const AccessList kept = readAccess(path("icon.ico"));
  check(rewrite.ok() && kept.error.empty() && !isOwnerOnly(kept),
        "writeFile of an existing file keeps its access list", describe(kept));
}

// ---- replacing the running executable ----

void runningExeChecks(const std::string& dir) {
  const std::string exe = platform::executablePath();
  // A copy is used because the executable gets renamed and replaced below, which must not happen
  // to the program that runs the checks.
  const std::string copy = platform::joinPath(dir, "Пауза.exe");
  const std::string started = platform::joinPath(dir, "hold-started");
  const std::string release = platform::joinPath(dir, "hold-release");
  if (!CopyFileW(platform::win::widen(exe).c_str(), platform::win::widen(copy).c_str(), FALSE)) {
    check(false, "copy this program to run it", platform::win::lastError("CopyFileW").message());
    return;
  }
  auto st = platform::startProcess(copy, {"--hold", started, release}, true);
  // The child writes this file from its own code, so once it exists the copy is really executing
  // and the renames below hit a running program.
  const bool running = st.ok() && waitFor([&] { return platform::pathExists(started); });
  check(running, "a copy of this program runs", errorText(st));
  if (!running) return;

  // What an update does: the running program aside, the new one in its place.
  auto aside = platform::renameReplace(copy, copy + ".old");
  // Windows lets the file of a running program be renamed but not overwritten. That is why the old
  // file moves aside first, and the new one is written under another name and then moved in.
  auto staged = platform::writeFile(copy + ".new", "the next version", 0755);
  auto in = platform::renameReplace(copy + ".new", copy);
  auto now = platform::readFile(copy);
  check(aside.ok() && staged.ok() && in.ok() && now.ok() && *now == "the next version",
        "the running executable is renamed aside and replaced",
        !aside.ok() ? aside.error().message()
        : !in.ok()  ? in.error().message()
                    : errorText(now));
  // Windows refuses to delete a running program (Wine may not): the update
  // deletes the old copy at the next start.
  auto del = platform::removeFile(copy + ".old");
  // Reported without a check, since both outcomes are accepted here.
  std::printf("info: deleting the running program's file: %s\n",
              del.ok() ? "allowed" : del.error().message().c_str());

  (void)platform::writeFile(release, "go", 0600);
  // RELEASE was written after the renames, so the .done file can only come from a process that
  // outlived them.
  check(waitFor([&] { return platform::pathExists(release + ".done"); }),
        "the renamed program ran on to its end");
}

// ---- the log in a folder outside the ANSI code page ----

void logRotationChecks(const std::string& dir) {
  // Cyrillic and Czech letters together: no single ANSI code page holds both, so a path that
  // passes through one would be damaged whatever the system's setting.
  const std::string data = platform::joinPath(dir, "Профиль Žluťoučký\\Tessaline");
  (void)platform::makeDirs(data, 0700);
  const std::string log = platform::joinPath(data, runtime::kLogFile);
  const std::string old = log + ".old";
  const std::uint64_t limit = app::kLogRotateSize;
  // Both sides of the boundary: a log of exactly the limit is kept, and one byte more makes it
  // rotate.
  const struct {
    std::uint64_t size;
    bool rotated;
  } cases[] = {{limit, false}, {limit + 1, true}};
  for (const auto& c : cases) {
    (void)platform::removeFile(old);
    (void)platform::writeFile(log, std::string(c.size, 'x'), 0600);
    auto size = platform::fileSize(log);
    check(size.ok() && *size == c.size, "fileSize in a Cyrillic folder: " + std::to_string(c.size),
          size.ok() ? std::to_string(*size) : size.error().message());
    app::openLog(data);
    base::logLine("after start");
    // The file must be closed before it is read here and before the next round removes and
    // rewrites it.
    base::logToFile(nullptr, false);  // closes the file
    auto oldSize = platform::fileSize(old);
    auto text = platform::readFile(log);
    // After a rotation the old file has the full former size, and the new one holds little more
    // than the line just logged. Without one there is no old file, and the log has grown past its
    // former size because the line was appended.
    const bool ok = c.rotated
                        ? oldSize.ok() && *oldSize == c.size && text.ok() && text->size() < 100 &&
                              text->find("after start") != std::string::npos
                        : !platform::pathExists(old) && text.ok() && text->size() > c.size &&
                              text->find("after start") != std::string::npos;
    check(ok,
          std::string("openLog ") + (c.rotated ? "rotates" : "keeps") + " a log of " +
              std::to_string(c.size) + " bytes",
          text.ok() ? std::to_string(text->size()) + " bytes now" : text.error().message());
  }
}

// ---- message box ----

void boxChecks() {
  std::atomic<bool> found{false};
  // showBox does not return before a button is pressed, so the press has to come from a second
  // thread, which is started first and polls until the box is there.
  std::thread closer([&] {
    // MessageBoxTimeoutW ignores its timeout under Wine: press Yes instead.
    waitFor([&] {
      // The class name of dialog windows, which message boxes use too, together with the title
      // passed to showBox below.
      HWND box = FindWindowW(L"#32770", L"Войти заново?");
      if (box == nullptr) return false;
      found = true;
      // The same message that a click on the Yes button would cause. It is posted, so this thread
      // does not wait for the box to handle it.
      PostMessageW(box, WM_COMMAND, IDYES, 0);
      return true;
    });
  });
  const int answer = platform::showBox("Войти заново?", "Tessaline забудет ключ.",
                                       platform::kBoxYesNo | platform::kBoxIconQuestion);
  // Joined before found is read, so its value is final.
  closer.join();
  check(found && answer == platform::kIdYes, "showBox shows the box and returns the button",
        std::to_string(answer));
}

// ---- tray ----

// A 32x32 RGBA PNG, stored (uncompressed) deflate: enough for an icon.
std::uint32_t crc32(const std::string& data) {
  // The CRC that PNG asks for at the end of each chunk, computed bit by bit: it starts with all
  // bits set and is inverted at the end.
  std::uint32_t c = 0xFFFFFFFF;
  for (unsigned char b : data) {
    c ^= b;
    // 0 - (c & 1) is all ones when the lowest bit is set and 0 otherwise, so the polynomial is
    // applied just for a set bit, without a branch.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

// Highest byte first, as PNG stores its numbers: 32 becomes 00 00 00 20.
void be32(std::string& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xFF);
}

// Lowest byte first, as ICO files and the lengths of stored deflate blocks need it: 22 in 4 bytes
// becomes 16 00 00 00.
void le(std::string& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::string testIco() {
  std::string raw;
  for (int y = 0; y < 32; ++y) {
    // Each row of a PNG begins with a filter byte; 0 means that the pixels follow unchanged.
    raw += '\0';
    for (int x = 0; x < 32; ++x) raw += std::string("\x4b\xd1\x8b\xff", 4);
  }
  // Two bytes of zlib header, then the byte that marks a stored block as the last one. The data
  // has 32 * (1 + 32 * 4) = 4128 bytes, well below the 65535 that one stored block can hold.
  std::string z = "\x78\x01\x01";
  le(z, static_cast<std::uint32_t>(raw.size()), 2);
  // A stored block repeats its length with all bits inverted: 4128 is 0x1020, so 0xEFDF follows
  // it.
  le(z, static_cast<std::uint32_t>(~raw.size()) & 0xFFFF, 2);
  z += raw;
  // Adler-32, the checksum that closes a zlib stream. It covers the uncompressed bytes and is
  // stored highest byte first, unlike the block lengths.
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  be32(z, (b << 16) | a);
  // The length counts the data alone, while the checksum covers the type and the data. Decoders
  // reject a chunk where the two are mixed up.
  auto chunk = [](std::string& png, const char* type, const std::string& data) {
    be32(png, static_cast<std::uint32_t>(data.size()));
    std::string body = std::string(type, 4) + data;
    png += body;
    be32(png, crc32(body));
  };
  std::string ihdr;
  be32(ihdr, 32);
  be32(ihdr, 32);
  // 8 bits per channel, colour type 6 (RGBA), then zeros for compression, filter method and no
  // interlacing. The length is given because the literal contains NULs.
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);
  std::string png = "\x89PNG\r\n\x1a\n";
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", z);
  chunk(png, "IEND", "");
  std::string ico;
  // The ICO header: a reserved 0, type 1 for an icon, and one image.
  le(ico, 0, 2);
  le(ico, 1, 2);
  le(ico, 1, 2);
  ico += std::string("\x20\x20\x00\x00", 4);
  le(ico, 1, 2);
  le(ico, 32, 2);
  le(ico, static_cast<std::uint32_t>(png.size()), 4);
  // Where the PNG begins: 6 bytes of header and 16 for the single directory entry.
  le(ico, 22, 4);
  return ico + png;
}

// Waits for a window of the system's own class for popup menus. Polling is needed because openMenu
// posts its messages and returns before the menu is built.
HWND visibleMenu() {
  HWND menu = nullptr;
  waitFor([&] {
    menu = FindWindowW(L"#32768", nullptr);
    return menu != nullptr && IsWindowVisible(menu);
  });
  return menu;
}

// Reads an item by its position, not its id. The buffer and the structure start as zeros, so a
// failed call gives an empty text and state 0; cch leaves room for the NUL.
std::wstring itemText(HMENU menu, UINT pos, UINT* state) {
  wchar_t buf[256] = {};
  MENUITEMINFOW mii{};
  mii.cbSize = sizeof mii;
  mii.fMask = MIIM_STRING | MIIM_STATE | MIIM_FTYPE;
  mii.dwTypeData = buf;
  mii.cch = 255;
  GetMenuItemInfoW(menu, pos, TRUE, &mii);
  *state = mii.fState;
  return buf;
}

// Posts instead of sending, so the calling thread does not wait on the menu and stays free to
// operate it.
void openMenu(HWND tray) {
  // The icon's events in both forms (version 4 and the old one); the tray
  // acts on the one that matches the version it got.
  PostMessageW(tray, WM_APP + 1, MAKEWPARAM(100, 100), MAKELPARAM(WM_CONTEXTMENU, 1));
  PostMessageW(tray, WM_APP + 1, 0, WM_RBUTTONUP);
}

void trayChecks() {
  std::vector<std::string> logged;
  std::mutex logMu;
  // Log lines can come from the tray's thread or the driver, so the list is guarded by a mutex.
  base::LogCapture capture([&](std::string_view line) {
    std::lock_guard lock(logMu);
    logged.emplace_back(line);
  });

  auto tray = platform::makeSystemTray();
  std::atomic<bool> ready{false};
  std::atomic<int> clicked{0};
  std::atomic<DWORD> clickThread{0};
  tray->onClick([&](platform::TrayBackend::ItemId id) {
    // Stored before clicked, because the driver waits for clicked to become nonzero: from then on
    // the thread id is valid too.
    clickThread = GetCurrentThreadId();
    clicked = id;
  });

  // Written by the driver and read by the main thread only after the join, so these and problems
  // need no lock.
  platform::TrayBackend::ItemId status = 0, open = 0, pause = 0;
  std::string problems;
  // run() below occupies the main thread until quit, so the steps that act as the user have to
  // come from a second thread. They note failures in problems and never call check().
  std::thread driver([&] {
    if (!waitFor([&] { return ready.load(); })) {
      problems += "never ready; ";
      // Without this, run() would not return and the program would hang in place of reporting the
      // failure.
      tray->quit();
      return;
    }
    // Item operations from a thread other than the tray's.
    tray->setIcon(testIco());
    // Longer than the 128 characters that the shell's icon structure has for a tip, so the text
    // must be shortened rather than refused or written past the field.
    tray->setTooltip(std::string(200, 'T'));
    // The order of these calls fixes the positions tested below: 0 is this item, 1 the separator,
    // 2 "open" and 3 the checkbox.
    status = tray->addItem("Tessaline", "");
    tray->setEnabled(status, false);
    tray->addSeparator();
    open = tray->addItem("Открыть статус", "Страница Tessaline в браузере");
    pause = tray->addCheckbox("Пауза", "tooltip", false);
    // Changed after the item was added, and with an "&", which a menu would take as the mark of a
    // shortcut letter. It must therefore arrive in the menu as "&&".
    tray->setTitle(status, "Подключено · 37 мс & more");
    tray->setChecked(pause, true);

    HWND window = nullptr;
    waitFor([&] { return (window = FindWindowW(L"TessalineTrayWindow", nullptr)) != nullptr; });
    if (window == nullptr) {
      problems += "no tray window; ";
      tray->quit();
      return;
    }
    // Explorer restarting: the icon is added again.
    PostMessageW(window, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);

    openMenu(window);
    HWND menu = visibleMenu();
    if (menu == nullptr) {
      problems += "menu did not open; ";
    } else {
      // The window found is only the frame that shows the menu; this message returns the menu
      // handle that the item functions need.
      HMENU h = reinterpret_cast<HMENU>(SendMessageW(menu, MN_GETHMENU, 0, 0));
      UINT s0 = 0, s2 = 0, s3 = 0;
      const std::wstring t0 = itemText(h, 0, &s0);
      itemText(h, 2, &s2);
      const std::wstring t3 = itemText(h, 3, &s3);
      if (GetMenuItemCount(h) != 4) problems += "item count; ";
      if (t0 != L"Подключено · 37 мс && more") problems += "title; ";
      if (!(s0 & MFS_DISABLED)) problems += "first item enabled; ";
      if (t3 != L"Пауза" || !(s3 & MFS_CHECKED)) problems += "checkbox; ";
      // The neighbours are disabled or checked, so this shows that their states do not spill over
      // to a plain item.
      if (s2 & (MFS_DISABLED | MFS_CHECKED)) problems += "plain item state; ";
      // Down the menu with the keyboard until "Открыть статус" (position 2)
      // is highlighted (the disabled first item may be highlighted on the
      // way), then Enter.
      auto highlighted = [&] {
        for (UINT pos = 0; pos < 4; ++pos) {
          UINT state = 0;
          itemText(h, pos, &state);
          if (state & MFS_HILITE) return static_cast<int>(pos);
        }
        return -1;
      };
      bool onOpen = false;
      // Six presses are more than the four positions need. Reading the state after each press
      // avoids counting on how many steps the disabled item takes.
      for (int step = 0; step < 6 && !onOpen; ++step) {
        const int before = highlighted();
        PostMessageW(menu, WM_KEYDOWN, VK_DOWN, 0);
        int now = before;
        // Waits for the highlight to move before the next key, since the press is posted and
        // handled later by the tray's thread. Without the wait several presses could pile up and
        // run past the item.
        waitFor([&] { return (now = highlighted()) != before; });
        onOpen = now == 2;
      }
      if (!onOpen) problems += "could not reach the item with the keyboard; ";
      // As a typed Enter: the menu acts on the character its loop makes
      // from the key, which needs the scan code.
      const LPARAM enterKey = 1 | static_cast<LPARAM>(MapVirtualKeyW(VK_RETURN, MAPVK_VK_TO_VSC))
                                      << 16;
      PostMessageW(menu, WM_KEYDOWN, VK_RETURN, enterKey);
      // A short limit, because a lost click is a possible outcome here and the test of quit below
      // should still run soon after.
      if (!waitFor([&] { return clicked.load() != 0; }, std::chrono::seconds(5))) {
        problems += "no click; ";
        problems += IsWindowVisible(menu) ? "menu still open; " : "menu closed; ";
      }
    }

    // Quit while the menu is open: the menu closes and the loop ends.
    openMenu(window);
    // The menu has to open a second time after a choice, and it must be open for the quit that
    // follows.
    if (visibleMenu() == nullptr) problems += "menu did not reopen; ";
    tray->quit();
  });

  // run() is called on this thread, so it is the one on which a click has to be delivered.
  const DWORD trayThread = GetCurrentThreadId();
  tray->run([&] { ready = true; });
  // After the join the driver writes nothing more, so problems, open and the logged lines can be
  // read directly.
  driver.join();

  check(problems.empty(), "tray menu built from items set on another thread", problems);
  check(clicked == open && clickThread == trayThread,
        "a click is delivered for the chosen item on the tray's thread",
        std::to_string(clicked.load()) + " want " + std::to_string(open));
  // Searched by class name across the desktop, so a window left behind by this tray would be
  // found.
  check(FindWindowW(L"TessalineTrayWindow", nullptr) == nullptr,
        "quit ends the loop and removes the window");
  std::string lines;
  for (const std::string& l : logged) lines += l;
  check(lines.find("tray:") == std::string::npos, "the tray logged no failure", lines);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = platform::processArgs(argc, argv);
  // The helper modes are handled before anything else: a child that went on to the checks would
  // start children of its own and print into the parent's report.
  if (args.size() >= 3 && args[1] == "--child") return runChild(args);
  if (args.size() == 4 && args[1] == "--hold") return runHold(args);

  // A folder of its own for each run, so files of an earlier run do not count.
  const std::string dir =
      platform::joinPath(tempDir(), "tl check Пауза " + std::to_string(GetCurrentProcessId()) +
                                        "-" + std::to_string(GetTickCount64()));
  if (auto st = platform::makeDirs(dir, 0700); !st) {
    std::printf("cannot make %s: %s\n", dir.c_str(), st.error().message().c_str());
    return 1;
  }
  // The message box and the tray need a desktop to show windows on; the other checks can run
  // without one.
  const bool withDesktop = args.size() < 2 || args[1] != "--no-desktop";
  registryChecks();
  commandLineChecks();
  processChecks(dir);
  runningExeChecks(dir);
  fileChecks(dir);
  removalChecks(dir);
  accessChecks(dir);
  ownerOnlyChecks(dir);
  environmentChecks();
  if (withDesktop) {
    boxChecks();
    trayChecks();
  }
  logRotationChecks(dir);
  (void)platform::removeTree(dir);
  std::printf("%d passed, %d failed\n", passed, failed);
  // The exit code repeats the verdict for the script that runs this program, which need not read
  // the lines.
  return failed == 0 ? 0 : 1;
}
