#include "base/log.h"
#include "base/quote.h"
#include "base/text.h"
#include "httpclient/client.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "runtime/names.h"
#include "update/crypto.h"
#include "update/download_url.h"
#include "update/update.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>

namespace update {
namespace {

constexpr std::uint64_t kMaxDownloadBytes = 209715200;  // 200 MiB
constexpr char kUninstallKey[] =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tessaline";

// Held for the whole of one installation, so two never share update.tmp or
// swap the executable at the same time.
std::atomic<bool> installing{false};

// Deletes the download whenever the installation returns after writing it.
class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  ~TempFile() { remove(); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  void remove() {
    if (!path_.empty()) (void)platform::removeFile(path_);
    path_.clear();
  }

 private:
  std::string path_;
};

// Streams the body into path and into a hash, keeping at most
// kMaxDownloadBytes. Fills digest on success.
base::Status download(const std::string& url, const std::string& caFile, const std::string& path,
                      std::string* digest, std::optional<TempFile>* written) {
  std::FILE* file = nullptr;
  Sha256 hash;
  httpclient::BodyHandlers handlers{
      [&](long status) -> base::Status {
        if (status != 200) return base::Error(fmt::format("HTTP {}", status));
        auto opened = platform::openTruncate(path, 0700);
        if (!opened) return opened.error();
        file = *opened;
        return {};
      },
      [&](std::string_view chunk) -> base::Result<httpclient::Next> {
        if (std::fwrite(chunk.data(), 1, chunk.size(), file) != chunk.size()) {
          return base::systemError("write " + path, errno);
        }
        hash.update(chunk);
        return httpclient::Next::more;
      },
  };
  httpclient::Options options;
  options.caFile = caFile;
  options.timeLimit = std::chrono::seconds(300);
  options.maxBody = kMaxDownloadBytes;  // more is not read; the checksum then fails
  auto got = httpclient::stream({"GET", url, {}, {}}, options, handlers);
  if (file == nullptr) return got ? base::Status{} : base::Status(got.error());
  written->emplace(path);
  // A file that does not close cleanly may be short on disk although every
  // byte was hashed, so that counts as a failed copy too.
  const bool closed = std::fclose(file) == 0;
  const int closeErr = errno;
  if (!got) return got.error();
  if (got->bodyError) {
    return base::Error(fmt::format("Get {}: {}", base::quote(url), got->bodyError->message()));
  }
  if (!closed) return base::systemError("close " + path, closeErr);
  *digest = hash.hexDigest();
  return {};
}

}  // namespace

base::Status applyUpdate(const manifest& m, const runtime::Context& ctx,
                         const UpdateChannel& channel) {
  if (installing.exchange(true)) return base::Error("another update is already being installed");
  struct Release {
    ~Release() { installing.store(false); }
  } release;

  auto url = resolveDownloadUrl(channel.manifestUrl, m.URL);
  if (!url) return url.error();
  if (url->scheme != "https") return base::Error("not https");

  const std::string tmp = platform::joinPath(ctx.settings.dataDir, runtime::kUpdateFile);
  std::string digest;
  std::optional<TempFile> written;
  if (auto st = download(url->text, channel.caFile, tmp, &digest, &written); !st) return st;
  if (digest != base::asciiLower(m.SHA256)) {
    return base::Error("the downloaded file does not match the signed checksum");
  }
  if (auto st = replaceExe(tmp, ctx.settings.exePath); !st) return st;
  written->remove();
  afterUpdate(m.Version);
  base::logf("updated to {}, restarting", m.Version);
  ctx.shell.restartSelf();
  return {};
}

base::Status replaceExe(const std::string& newFile, const std::string& exe) {
  return replaceExe(newFile, exe, platform::renameReplace);
}

base::Status replaceExe(const std::string& newFile, const std::string& exe,
                        const RenameFn& rename) {
  auto bytes = platform::readFile(newFile);
  if (!bytes) return bytes.error();
  const std::string fresh = exe + ".new";
  const std::string old = exe + ".old";
  if (auto st = platform::writeFile(fresh, *bytes, 0755); !st) return st;
  (void)platform::removeFile(old);
  const bool moved = platform::pathExists(exe);
  if (moved) {
    if (auto st = rename(exe, old); !st) {
      (void)platform::removeFile(fresh);
      return st;
    }
  }
  if (auto st = rename(fresh, exe); !st) {
    // Leave a working executable behind rather than none.
    if (moved) (void)rename(old, exe);
    return st;
  }
  return {};
}

void afterUpdate(const std::string& version) {
  // Only the installer creates this key; a copy run without it has none.
  auto key = platform::openKey(kUninstallKey, platform::KeyAccess::setValue);
  if (key) (void)key->setString("DisplayVersion", version);
}

}  // namespace update
