// The registry stand-in: each key is a folder, each string value a file.
// Key and value names are folded to lower case, as Windows compares them
// without regard to case. Lives under the user's data root in
// "tessaline-registry/HKEY_CURRENT_USER".
#include "platform/registry.h"
#include "platform/system.h"

#include "base/encoding.h"
#include "base/text.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>

namespace platform {

// An open key is just a path and an access mode, with no descriptor held. Each operation goes to
// the file system anew, so it fails if the folder was deleted in the meantime.
class RegistryKey::Impl {
 public:
  std::string dir;
  KeyAccess access;
};

namespace {

// Escapes every byte outside the short list below. A slash can therefore not add a path level, and
// because '%' is escaped too, an escaped name can't be confused with a literal one.
std::string encodeName(std::string_view name) {
  std::string out;
  for (const char ch : base::asciiLower(name)) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_' ||
        c == ' ') {
      out += ch;
    } else {
      base::appendPercentEscape(out, c);
    }
  }
  return out;
}

base::Result<std::string> rootDir() {
  auto root = userDataRoot();
  if (!root) return root.error();
  return joinPath(joinPath(*root, "tessaline-registry"), "HKEY_CURRENT_USER");
}

// Maps a registry path to its folder: Software\Demo becomes k.software/k.demo below the root.
// Nothing is created here.
base::Result<std::string> keyDir(std::string_view path) {
  auto dir = rootDir();
  if (!dir) return dir.error();
  std::string out = *dir;
  std::size_t start = 0;
  // The <= lets a trailing backslash produce one more, empty part, so it is refused like a leading
  // or doubled one; an empty path fails the same way.
  while (start <= path.size()) {
    std::size_t end = path.find('\\', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part.empty()) return base::Error("registry: empty key name in path");
    // The "k." prefix keeps a subkey apart from a value of the same name ("v.") and turns a part
    // such as ".." into an ordinary folder name.
    out = joinPath(out, "k." + encodeName(part));
    start = end + 1;
  }
  return out;
}

std::string valueFile(const std::string& dir, std::string_view name) {
  return joinPath(dir, "v." + encodeName(name));
}

bool isDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

base::Error accessDenied() {
  return base::Error("Access is denied.");
}

}  // namespace

RegistryKey::RegistryKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// These are defaulted here, where Impl is complete, since unique_ptr needs that to destroy it. A
// moved-from key has no impl_, so its methods must not be called.
RegistryKey::RegistryKey(RegistryKey&&) noexcept = default;
RegistryKey& RegistryKey::operator=(RegistryKey&&) noexcept = default;
RegistryKey::~RegistryKey() = default;

base::Status RegistryKey::setString(std::string_view name, std::string_view value) {
  if (impl_->access == KeyAccess::read) return accessDenied();
  const std::string file = valueFile(impl_->dir, name);
  const std::string tmp = file + ".tmp";
  // The value goes to a temporary file and is renamed over the old one, so a reader finds the old
  // or the new text, not half of it.
  if (auto st = writeFile(tmp, value, 0600); !st) return st;
  return renameReplace(tmp, file);
}

base::Result<std::string> RegistryKey::getString(std::string_view name) const {
  if (impl_->access == KeyAccess::setValue) return accessDenied();
  auto bytes = readFile(valueFile(impl_->dir, name));
  if (!bytes) return base::Error("The system cannot find the file specified.", &base::kNotFound);
  return bytes;
}

base::Status RegistryKey::deleteValue(std::string_view name) {
  if (impl_->access == KeyAccess::read) return accessDenied();
  if (::unlink(valueFile(impl_->dir, name).c_str()) != 0) {
    if (errno == ENOENT) {
      return base::Error("The system cannot find the file specified.", &base::kNotFound);
    }
    return base::systemError("registry", errno);
  }
  return {};
}

base::Result<RegistryKey> createKey(std::string_view path, KeyAccess access) {
  auto dir = keyDir(path);
  if (!dir) return dir.error();
  // Missing parent keys are created as well, and a key that exists already is simply opened with
  // its values kept.
  if (auto st = makeDirs(*dir, 0700); !st) return st.error();
  return RegistryKey(std::make_unique<RegistryKey::Impl>(RegistryKey::Impl{*dir, access}));
}

base::Result<RegistryKey> openKey(std::string_view path, KeyAccess access) {
  auto dir = keyDir(path);
  if (!dir) return dir.error();
  if (!isDir(*dir)) {
    return base::Error("The system cannot find the file specified.", &base::kNotFound);
  }
  return RegistryKey(std::make_unique<RegistryKey::Impl>(RegistryKey::Impl{*dir, access}));
}

// Deletes a key with its values but refuses one that has subkeys. The folder is read to the end
// before anything is unlinked, so a refusal leaves the values in place.
base::Status deleteKey(std::string_view path) {
  auto dir = keyDir(path);
  if (!dir) return dir.error();
  DIR* d = ::opendir(dir->c_str());
  if (d == nullptr) {
    return base::Error("The system cannot find the file specified.", &base::kNotFound);
  }
  std::vector<std::string> values;
  bool hasSubkeys = false;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n.rfind("k.", 0) == 0) hasSubkeys = true;
    // Temporary files left by an interrupted setString also start with "v." and are removed along
    // with the values.
    if (n.rfind("v.", 0) == 0) values.emplace_back(n);
  }
  ::closedir(d);
  if (hasSubkeys) return accessDenied();
  for (const std::string& v : values) ::unlink(joinPath(*dir, v).c_str());
  // The unlink results are not looked at above; a file that could not be removed makes rmdir fail
  // here instead.
  if (::rmdir(dir->c_str()) != 0) return base::systemError("registry", errno);
  return {};
}

}  // namespace platform
