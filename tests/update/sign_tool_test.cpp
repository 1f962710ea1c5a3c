// The signing tool as a release engineer runs it: the built program with
// its output redirected to files.
#include "base/encoding.h"
#include "icon/gem_icon.h"
#include "update/crypto.h"
#include "update/support.h"
#include "update/update.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include <sys/stat.h>

namespace {

using namespace testsupport;

// Tests compare stderr with this text byte for byte, line end included. It names keygen and sign
// alone, yet a miscounted writeicon must print it too.
const std::string kUsage =
    "usage: tessaline keygen <key file> | tessaline sign <key file> <exe> <version> [url]\n";

// The permission bits alone, without the file type. A file that can't be examined gives 0, which
// matches neither 0600 nor 0644, so a missing file fails the mode checks as well.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(SignTool, WrongCommandLinesGetTheUsageLine) {
  // The argument counts are wrong in each line. "keygen -force" has as many words as a valid
  // "keygen <key file>", so it shows that the option isn't taken for a file name.
  const std::vector<std::vector<std::string>> lines = {
      {"keygen"},
      {"keygen", "a", "b"},
      {"keygen", "-force"},
      {"keygen", "-force", "a", "b"},
      {"sign", "key", "exe"},
      {"sign", "key"},
      {"sign", "key", "exe", "1.0", "url", "extra"},
      {"writeicon"},
      {"writeicon", "a", "b"},
  };
  for (const auto& args : lines) {
    const RunResult r = runTessaline(args);
    // Exit code 2 is for a wrong command line; the later tests expect 1 when a well-formed command
    // fails.
    EXPECT_EQ(r.exitCode, 2) << args.size() << " arguments to " << args[0];
    EXPECT_EQ(r.err, kUsage) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
  }
}

// The public half of the key in a key file, as keygen prints it.
std::string publicKeyOf(const std::string& keyFileText) {
  // A 32-byte seed is 44 characters in base64: ten groups of three bytes give 40, and the last two
  // bytes give 4 more, padding included. Stopping there leaves out the line end. Text that doesn't
  // decode yields an empty string with no line end.
  auto seed = base::base64Decode(keyFileText.substr(0, 44));
  return seed.ok() ? base::base64Encode(update::ed25519PublicKey(*seed)) + "\n" : "";
}

TEST(SignTool, KeygenWritesAPrivateSeedAndPrintsItsPublicKey) {
  TempDir dir;
  const std::string keyFile = dir.file("release.key");
  const RunResult r = runTessaline({"keygen", keyFile});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");

  const std::string key = readWhole(keyFile);
  // 44 base64 characters and one line end. This has to be an ASSERT, because back() on an empty
  // string is undefined.
  ASSERT_EQ(key.size(), 45u);
  EXPECT_EQ(key.back(), '\n');
  auto seed = base::base64Decode(key.substr(0, 44));
  ASSERT_TRUE(seed.ok());
  ASSERT_EQ(seed->size(), 32u);
  EXPECT_EQ(modeOf(keyFile), 0600u);
  // The expected output is computed from the seed on disk, so the saved half and the printed half
  // must belong together.
  EXPECT_EQ(r.out, publicKeyOf(key));
  // Nothing else is left in the folder (no temporary file).
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  // Two keys are never the same.
  const RunResult again = runTessaline({"keygen", dir.file("second.key")});
  ASSERT_EQ(again.exitCode, 0);
  EXPECT_NE(readWhole(dir.file("second.key")), key);

  // With the parent folder missing, keygen must not print a public key whose private half was
  // never saved.
  const RunResult cannot = runTessaline({"keygen", dir.file("no/such/folder/key")});
  EXPECT_EQ(cannot.exitCode, 1);
  EXPECT_EQ(cannot.out, "");
  EXPECT_TRUE(!cannot.err.empty() && cannot.err.back() == '\n') << cannot.err;
}

// The release key is what every shipped build trusts: a second keygen must
// not replace it unless told to, and a failed write must not destroy it.
TEST(SignTool, KeygenKeepsAnExistingKeyUnlessForced) {
  TempDir dir;
  const std::string keyFile = dir.file("release.key");
  ASSERT_EQ(runTessaline({"keygen", keyFile}).exitCode, 0);
  const std::string original = readWhole(keyFile);

  const RunResult refused = runTessaline({"keygen", keyFile});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.out, "");
  // The exact text matters here: it has to name the file and give the command that would replace
  // it.
  EXPECT_EQ(refused.err, keyFile +
                             " already exists, and builds may trust its key; to replace it, run "
                             "keygen -force " +
                             keyFile + "\n");
  EXPECT_EQ(readWhole(keyFile), original);

  // Forced, but the disk is full: the old key is still there, whole.
  const RunResult full = runTessalineOnAFullDisk({"keygen", "-force", keyFile});
  // The size limit also swallows what the program prints, so this step can judge only the exit
  // code and the files.
  EXPECT_EQ(full.exitCode, 1);
  EXPECT_EQ(readWhole(keyFile), original);
  // The count is 1 for release.key itself; a half-written temporary file would make it 2.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  // Forced: a new key, private again even where the old file was not.
  ::chmod(keyFile.c_str(), 0644);
  const RunResult forced = runTessaline({"keygen", "-force", keyFile});
  ASSERT_EQ(forced.exitCode, 0) << forced.err;
  const std::string replaced = readWhole(keyFile);
  EXPECT_NE(replaced, original);
  EXPECT_EQ(forced.out, publicKeyOf(replaced));
  EXPECT_EQ(modeOf(keyFile), 0600u);

  // With no key there yet, a full disk leaves nothing behind.
  const RunResult none = runTessalineOnAFullDisk({"keygen", dir.file("new.key")});
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_FALSE(exists(dir.file("new.key")));
  // Still 1, from the release.key of the earlier steps.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(SignTool, SignPrintsTheManifestThatTheProgramAccepts) {
  TempDir dir;
  const RunResult gen = runTessaline({"keygen", dir.file("k")});
  ASSERT_EQ(gen.exitCode, 0) << gen.err;
  // Drops the line end that keygen prints after the key.
  const std::string publicKey = gen.out.substr(0, gen.out.size() - 1);
  const std::string release = "MZ release bytes \x01\x02";
  writeWhole(dir.file("tessaline-0.3.3.exe"), release);

  const RunResult r =
      runTessaline({"sign", dir.file("k"), dir.file("tessaline-0.3.3.exe"), "0.3.3"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string sha = sha256Hex(release);
  // Without a url argument, the manifest's url is the file name with its folder removed. A 64-byte
  // signature is 88 base64 characters: 86 and "==". As regex_match has to cover the whole output,
  // a stray line before or after the JSON fails too.
  const std::regex layout(
      "\\{\n  \"version\": \"0\\.3\\.3\",\n  \"url\": \"tessaline-0\\.3\\.3\\.exe\",\n"
      "  \"sha256\": \"" +
      sha + "\",\n  \"sig\": \"([A-Za-z0-9+/]{86}==)\"\n\\}\n");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(r.out, match, layout)) << r.out;
  EXPECT_EQ(match[1].length(), 88);

  // Deterministic: the same input signs to the same bytes.
  const RunResult twice =
      runTessaline({"sign", dir.file("k"), dir.file("tessaline-0.3.3.exe"), "0.3.3"});
  EXPECT_EQ(twice.out, r.out);

  // Served as tessaline.json, it verifies against the key keygen printed.
  UpdateServer server;
  server.put("tessaline.json", r.out);
  // This path runs the updater's own fetch over HTTPS, with the fixture's certificate authority
  // file. The url comes back as the bare file name, not resolved against the server's address.
  auto m = update::fetchManifest({server.url("tessaline.json"), publicKey, server.caFile()});
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->Version, "0.3.3");
  EXPECT_EQ(m->URL, "tessaline-0.3.3.exe");
  EXPECT_EQ(m->SHA256, sha);
}

TEST(SignTool, UrlArgumentAndEscapesAreWrittenAsGiven) {
  TempDir dir;
  ASSERT_EQ(runTessaline({"keygen", dir.file("k")}).exitCode, 0);
  writeWhole(dir.file("app"), "x");
  const RunResult r = runTessaline(
      {"sign", dir.file("k"), dir.file("app"), "1.0<b>&\"", "https://example.test/a&b<c>.exe"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("  \"version\": \"1.0\\u003cb\\u003e\\u0026\\\"\",\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  \"url\": \"https://example.test/a\\u0026b\\u003cc\\u003e.exe\",\n"),
            std::string::npos)
      << r.out;
  // The signature is over the version as given, not as escaped.
  auto m = update::decodeManifest(r.out);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->Version, "1.0<b>&\"");
  const std::string pub = base::base64Encode(
      update::ed25519PublicKey(*base::base64Decode(readWhole(dir.file("k")).substr(0, 44))));
  EXPECT_TRUE(update::verifyManifest(*m, pub).ok());
}

TEST(SignTool, KeyFileForms) {
  TempDir dir;
  const TestKey key = testKey();
  const std::string seed64 = base::base64Encode(key.seed);
  writeWhole(dir.file("app"), "x");
  struct Case {
    const char* name;
    std::string keyFile;
    bool ok;
  };
  // White space around the base64 is accepted, but the decoded length must be exactly 32. The
  // 31-byte case matters because 31 bytes also encode to 44 characters (40 for the first 30 bytes,
  // 4 for the last one), so the length of the text can't tell it from a good key. The 64-byte case
  // is the seed followed by its public key.
  const Case cases[] = {
      {"as keygen writes it", seed64 + "\n", true},
      {"CRLF line end", seed64 + "\r\n", true},
      {"spaces and tabs around", " \t" + seed64 + " \n\n", true},
      {"no line end", seed64, true},
      {"64-byte private key",
       base::base64Encode(key.seed + update::ed25519PublicKey(key.seed)) + "\n", false},
      {"31 bytes", base::base64Encode(key.seed.substr(0, 31)) + "\n", false},
      {"not base64", "this is not a key\n", false},
      {"empty", "", false},
  };
  // Holds the output of the first accepted form. The signature is deterministic and the other
  // inputs don't change, so each later accepted form must print the same bytes; a difference would
  // mean that the white space had reached the key.
  std::string expected;
  for (const Case& c : cases) {
    writeWhole(dir.file("key"), c.keyFile);
    const RunResult r = runTessaline({"sign", dir.file("key"), dir.file("app"), "1"});
    if (c.ok) {
      EXPECT_EQ(r.exitCode, 0) << c.name << ": " << r.err;
      auto m = update::decodeManifest(r.out);
      ASSERT_TRUE(m.ok()) << c.name;
      EXPECT_TRUE(update::verifyManifest(*m, key.publicBase64).ok()) << c.name;
      if (expected.empty()) expected = r.out;
      EXPECT_EQ(r.out, expected) << c.name;
    } else {
      EXPECT_EQ(r.exitCode, 1) << c.name;
      // One message covers all the malformed forms, and no part of a manifest may reach stdout.
      EXPECT_EQ(r.err, "bad key file\n") << c.name;
      EXPECT_EQ(r.out, "") << c.name;
    }
  }
}

TEST(SignTool, SignFailsOnUnreadableFiles) {
  TempDir dir;
  writeWhole(dir.file("key"), base::base64Encode(testKey().seed) + "\n");
  writeWhole(dir.file("app"), "x");
  // The last case passes a folder as the program to sign. On Linux a folder can be opened for
  // reading and fails only at the first read, so it tests the read error and not just the open
  // error.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"sign", dir.file("missing-key"), dir.file("app"), "1"},
           {"sign", dir.file("key"), dir.file("missing-app"), "1"},
           {"sign", dir.file("key"), dir.path(), "1"},
       }) {
    const RunResult r = runTessaline(args);
    EXPECT_EQ(r.exitCode, 1) << args[1] << " " << args[2];
    EXPECT_EQ(r.out, "");
    // A file that can't be read must be reported as such, not as a malformed key.
    EXPECT_TRUE(!r.err.empty() && r.err.back() == '\n' && r.err != "bad key file\n") << r.err;
  }
}

TEST(SignTool, WriteiconWritesTheOkIcon) {
  TempDir dir;
  const std::string file = dir.file("tessaline.ico");
  const RunResult r = runTessaline({"writeicon", file});
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  // The file must equal, byte for byte, what the icon code makes for this colour. Its mode is
  // readable by everyone, unlike the key file's 0600.
  EXPECT_EQ(readWhole(file), icon::iconFor(75, 209, 139, 255));
  EXPECT_EQ(modeOf(file), 0644u);

  // A failure says why.
  const std::string nowhere = dir.file("no/such/folder/x.ico");
  const RunResult cannot = runTessaline({"writeicon", nowhere});
  EXPECT_EQ(cannot.exitCode, 1);
  // The message is the failed call, the path and the system's text for the error.
  EXPECT_EQ(cannot.err, "open " + nowhere + ": No such file or directory\n");
  EXPECT_EQ(cannot.out, "");
}

}  // namespace
