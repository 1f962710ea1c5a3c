#include "base/encoding.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "icon/gem_icon.h"
#include "platform/system.h"
#include "update/crypto.h"
#include "update/update.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <cstdio>
#include <string_view>

namespace update {
namespace {

constexpr char kUsage[] =
    "usage: tessaline keygen <key file> | tessaline sign <key file> <exe> <version> [url]\n";

void put(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

int fail(std::string_view message) {
  put(stderr, std::string(message) + "\n");
  return 1;
}

bool isSeparator(char c) {
  return c == '/' || c == platform::pathSeparator();
}

// The last element of a path, as a release file's name.
std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && isSeparator(path.back())) path.remove_suffix(1);
  if (path.size() == 1 && isSeparator(path[0])) return std::string(path);
  std::size_t cut = path.size();
  while (cut > 0 && !isSeparator(path[cut - 1])) --cut;
  return std::string(path.substr(cut));
}

// Writes a new key to keyFile. An existing file is the release key that
// shipped builds may trust: it is replaced only when forced, and only once
// the new key is whole on disk, so a failed write leaves it as it was.
int keygen(const std::string& keyFile, bool force) {
  if (!force && platform::pathExists(keyFile)) {
    return fail(keyFile + " already exists, and builds may trust its key; to replace it, run " +
                "keygen -force " + keyFile);
  }
  std::string seed(kEd25519KeySize, '\0');
  if (int rc = gnutls_rnd(GNUTLS_RND_KEY, seed.data(), seed.size()); rc < 0) {
    return fail(gnutls_strerror(rc));
  }
  const std::string temporary = keyFile + ".tmp";
  const auto written = [&]() -> base::Status {
    if (auto st = platform::writeFile(temporary, base::base64Encode(seed) + "\n", 0600); !st) {
      return st;
    }
    // A file left by an earlier failed run keeps its mode when truncated; a
    // private key must not be readable by others.
    if (auto st = platform::setFileMode(temporary, 0600); !st) return st;
    return platform::renameReplace(temporary, keyFile);
  }();
  if (!written) {
    (void)platform::removeFile(temporary);
    return fail(written.error().message());
  }
  put(stdout, base::base64Encode(ed25519PublicKey(seed)) + "\n");
  return 0;
}

int sign(const std::vector<std::string>& args) {
  auto keyText = platform::readFile(args[1]);
  if (!keyText) return fail(keyText.error().message());
  auto seed = base::base64Decode(base::trimSpace(*keyText));
  if (!seed || seed->size() != kEd25519KeySize) return fail("bad key file");
  auto exe = platform::readFile(args[2]);
  if (!exe) return fail(exe.error().message());
  Sha256 hash;
  hash.update(*exe);
  const std::string sha256 = hash.hexDigest();
  const std::string& version = args[3];
  const std::string url = args.size() == 5 ? args[4] : baseName(args[2]);
  const std::string sig = base::base64Encode(ed25519Sign(*seed, signedBytes(version, sha256)));
  put(stdout, "{\n  \"version\": " + base::jsonString(version) + ",\n  \"url\": " +
                  base::jsonString(url) + ",\n  \"sha256\": " + base::jsonString(sha256) +
                  ",\n  \"sig\": " + base::jsonString(sig) + "\n}\n");
  return 0;
}

int writeIcon(const std::string& file) {
  if (auto st = platform::writeFile(file, icon::programIcon(), 0644); !st) {
    return fail(st.error().message());
  }
  return 0;
}

}  // namespace

int signTool(const std::vector<std::string>& args) {
  const std::string_view command = args.empty() ? std::string_view() : args[0];
  // "-force" alone is a forgotten file name, not a key file called "-force".
  if (command == "keygen" && args.size() == 2 && args[1] != "-force") {
    return keygen(args[1], false);
  }
  if (command == "keygen" && args.size() == 3 && args[1] == "-force") {
    return keygen(args[2], true);
  }
  if (command == "sign" && (args.size() == 4 || args.size() == 5)) return sign(args);
  if (command == "writeicon" && args.size() == 2) return writeIcon(args[1]);
  put(stderr, kUsage);
  return 2;
}

}  // namespace update
