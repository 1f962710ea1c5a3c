// Files and folders with the wide Win32 calls; paths are UTF-8 in the rest
// of the program and UTF-16 here.
#include "platform/system.h"

#include "platform/windows/owner_only.h"
#include "platform/windows/wide.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace platform {
namespace {

// Closes a kernel handle on every way out.
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (valid()) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }
  // Closes now and reports the result, for writes whose close can fail.
  bool close() {
    HANDLE h = h_;
    h_ = nullptr;
    return CloseHandle(h) != 0;
  }

 private:
  HANDLE h_;
};

bool isSeparator(wchar_t c) {
  return c == L'\\' || c == L'/';
}

DWORD attributesOf(const std::wstring& path) {
  return GetFileAttributesW(path.c_str());
}

base::Status mkdirAll(const std::wstring& path) {
  const DWORD attrs = attributesOf(path);
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    return base::Error("mkdir " + win::narrow(path) + ": not a directory");
  }
  // Parent first; a drive root or a share that does not exist fails below.
  std::size_t end = path.size();
  while (end > 0 && isSeparator(path[end - 1])) --end;
  std::size_t cut = end;
  while (cut > 0 && !isSeparator(path[cut - 1])) --cut;
  while (cut > 0 && isSeparator(path[cut - 1])) --cut;
  if (cut > 0 && !(cut == 2 && path[1] == L':')) {
    if (auto st = mkdirAll(path.substr(0, cut)); !st) return st;
  }
  if (!CreateDirectoryW(path.c_str(), nullptr)) {
    const DWORD err = GetLastError();
    // Someone else may have made it in the meantime.
    const DWORD now = attributesOf(path);
    if (now != INVALID_FILE_ATTRIBUTES && (now & FILE_ATTRIBUTE_DIRECTORY)) return {};
    return win::winError("mkdir " + win::narrow(path), err);
  }
  return {};
}

// Deletes a file, clearing the read-only attribute when that is what stops
// it (the attribute is how setFileMode keeps a file from being changed, not
// from being replaced).
DWORD deleteFile(const std::wstring& path) {
  if (DeleteFileW(path.c_str())) return ERROR_SUCCESS;
  const DWORD err = GetLastError();
  const DWORD attrs = attributesOf(path);
  if (err != ERROR_ACCESS_DENIED || attrs == INVALID_FILE_ATTRIBUTES ||
      !(attrs & FILE_ATTRIBUTE_READONLY)) {
    return err;
  }
  if (!SetFileAttributesW(path.c_str(), attrs & ~DWORD{FILE_ATTRIBUTE_READONLY})) return err;
  return DeleteFileW(path.c_str()) ? ERROR_SUCCESS : GetLastError();
}

// Written by hand rather than with std::filesystem::remove_all: the
// MinGW library does not see junctions as links and would delete what they
// point to. Links (reparse points) are removed themselves, never entered.
// Goes on after a failure and reports the first one.
void removeAll(const std::wstring& path, std::optional<base::Error>& first) {
  auto fail = [&](DWORD err) {
    if (!first) first = win::winError("remove " + win::narrow(path), err);
  };
  const DWORD attrs = attributesOf(path);
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    const DWORD err = GetLastError();
    if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) fail(err);
    return;
  }
  const bool dir = attrs & FILE_ATTRIBUTE_DIRECTORY;
  if (!dir) {
    if (const DWORD err = deleteFile(path); err != ERROR_SUCCESS) fail(err);
    return;
  }
  if (!(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileExW((path + L"\\*").c_str(), FindExInfoBasic, &entry,
                                   FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) {
      fail(GetLastError());
    } else {
      do {
        const std::wstring_view name = entry.cFileName;
        if (name == L"." || name == L"..") continue;
        removeAll(path + L"\\" + entry.cFileName, first);
      } while (FindNextFileW(find, &entry));
      FindClose(find);
    }
  }
  if (attrs & FILE_ATTRIBUTE_READONLY) {
    SetFileAttributesW(path.c_str(), attrs & ~DWORD{FILE_ATTRIBUTE_READONLY});
  }
  if (!RemoveDirectoryW(path.c_str())) fail(GetLastError());
}

// Creates (or, with CREATE_ALWAYS, truncates) a file for writing. A mode
// with no group or other bits gives a new file the owner-only access list
// from its first moment; an existing file keeps its list, as an existing
// file keeps its mode bits on POSIX. Without the owner-write bit the file is
// read-only, the one other mode bit Windows has.
HANDLE createForWrite(const std::wstring& path, DWORD access, DWORD disposition, unsigned mode,
                      DWORD* error) {
  std::optional<win::OwnerOnlyAccess> owner;
  SECURITY_ATTRIBUTES* security = nullptr;
  if (win::ownerOnly(mode)) {
    owner.emplace();
    if (owner->error() != ERROR_SUCCESS) {
      *error = owner->error();
      return INVALID_HANDLE_VALUE;
    }
    security = owner->attributes();
  }
  const DWORD attrs = (mode & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  HANDLE h = CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, security,
                         disposition, attrs, nullptr);
  if (h == INVALID_HANDLE_VALUE) *error = GetLastError();
  return h;
}

// A C stream over a file handle; the stream owns the handle from then on.
base::Result<std::FILE*> streamOf(HANDLE h, int flags, const char* fmode, const std::string& path) {
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags | _O_BINARY);
  if (fd == -1) {
    CloseHandle(h);
    return base::Error("open " + path + ": too many open files");
  }
  std::FILE* file = _fdopen(fd, fmode);
  if (file == nullptr) {
    _close(fd);
    return base::Error("open " + path + ": too many open files");
  }
  return file;
}

}  // namespace

base::Status setFileMode(const std::string& path, unsigned mode) {
  auto wpath = win::widenCString(path);
  if (!wpath) return base::Error::wrap("chmod " + path + ": ", wpath.error());
  const DWORD attrs = attributesOf(*wpath);
  if (attrs == INVALID_FILE_ATTRIBUTES) return win::lastError("chmod " + path);
  // Who may use it: only its owner, or whoever the folder admits.
  DWORD rc = ERROR_SUCCESS;
  if (win::ownerOnly(mode)) {
    win::OwnerOnlyAccess owner;
    rc = owner.apply(*wpath);
  } else {
    rc = win::inheritAccess(*wpath);
  }
  if (rc != ERROR_SUCCESS) return win::winError("chmod " + path, rc);
  // Whether it may be changed: the read-only attribute (as _wchmod does it,
  // but with the system's error text).
  const DWORD want =
      (mode & 0200) ? attrs & ~DWORD{FILE_ATTRIBUTE_READONLY} : attrs | FILE_ATTRIBUTE_READONLY;
  if (want != attrs && !SetFileAttributesW(wpath->c_str(), want)) {
    return win::lastError("chmod " + path);
  }
  return {};
}

base::Status makeDirs(const std::string& path, unsigned) {
  // Windows folders have no mode bits; the user's profile ACLs apply.
  if (path.empty()) return base::Error("mkdir: empty path");
  auto wpath = win::widenCString(path);
  if (!wpath) return base::Error::wrap("mkdir " + path + ": ", wpath.error());
  return mkdirAll(*wpath);
}

base::Status renameReplace(const std::string& from, const std::string& to) {
  auto wfrom = win::widenCString(from);
  auto wto = win::widenCString(to);
  const std::string what = "rename " + from + " " + to;
  if (!wfrom) return base::Error::wrap(what + ": ", wfrom.error());
  if (!wto) return base::Error::wrap(what + ": ", wto.error());
  if (!MoveFileExW(wfrom->c_str(), wto->c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return win::lastError(what);
  }
  return {};
}

base::Status writeFile(const std::string& path, std::string_view bytes, unsigned mode) {
  auto wpath = win::widenCString(path);
  if (!wpath) return base::Error::wrap("open " + path + ": ", wpath.error());
  DWORD err = ERROR_SUCCESS;
  Handle file(createForWrite(*wpath, GENERIC_WRITE, CREATE_ALWAYS, mode, &err));
  if (!file.valid()) return win::winError("open " + path, err);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const DWORD chunk = static_cast<DWORD>((std::min<std::size_t>)(bytes.size() - done, 1 << 30));
    DWORD written = 0;
    if (!WriteFile(file.get(), bytes.data() + done, chunk, &written, nullptr)) {
      return win::lastError("write " + path);
    }
    done += written;
  }
  if (!file.close()) return win::lastError("close " + path);
  return {};
}

std::FILE* openAppend(const std::string& path, unsigned mode) {
  auto wpath = win::widenCString(path);
  if (!wpath) return nullptr;
  // Append-only access: every write lands at the end, whoever else writes.
  DWORD err = ERROR_SUCCESS;
  HANDLE h = createForWrite(*wpath, FILE_APPEND_DATA | SYNCHRONIZE, OPEN_ALWAYS, mode, &err);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  auto file = streamOf(h, _O_WRONLY | _O_APPEND, "ab", path);
  return file ? *file : nullptr;
}

base::Result<std::string> readFile(const std::string& path) {
  auto wpath = win::widenCString(path);
  if (!wpath) return base::Error::wrap("open " + path + ": ", wpath.error());
  Handle file(CreateFileW(wpath->c_str(), GENERIC_READ,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return win::lastError("open " + path);
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file.get(), buf, sizeof buf, &n, nullptr)) return win::lastError("read " + path);
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

base::Result<std::FILE*> openTruncate(const std::string& path, unsigned mode) {
  auto wpath = win::widenCString(path);
  if (!wpath) return base::Error::wrap("open " + path + ": ", wpath.error());
  DWORD err = ERROR_SUCCESS;
  HANDLE h = createForWrite(*wpath, GENERIC_WRITE, CREATE_ALWAYS, mode, &err);
  if (h == INVALID_HANDLE_VALUE) return win::winError("open " + path, err);
  return streamOf(h, _O_WRONLY, "wb", path);
}

base::Status removeFile(const std::string& path) {
  auto wpath = win::widenCString(path);
  if (!wpath) return base::Error::wrap("remove " + path + ": ", wpath.error());
  if (const DWORD err = deleteFile(*wpath); err != ERROR_SUCCESS) {
    return win::winError("remove " + path, err);
  }
  return {};
}

base::Status removeTree(const std::string& path) {
  if (path.empty()) return base::Error("remove: empty path");
  auto wpath = win::widenCString(path);
  if (!wpath) return base::Error::wrap("remove " + path + ": ", wpath.error());
  std::wstring p = *wpath;
  // "C:\data\" and "C:\data" are the same folder; a drive root keeps its separator.
  while (p.size() > 1 && isSeparator(p.back()) && !(p.size() == 3 && p[1] == L':')) p.pop_back();
  std::optional<base::Error> first;
  removeAll(p, first);
  if (first) return *first;
  return {};
}

bool pathExists(const std::string& path) {
  auto wpath = win::widenCString(path);
  return wpath && attributesOf(*wpath) != INVALID_FILE_ATTRIBUTES;
}

base::Result<std::uint64_t> fileSize(const std::string& path) {
  auto wpath = win::widenCString(path);
  if (!wpath) return base::Error::wrap("stat " + path + ": ", wpath.error());
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(wpath->c_str(), GetFileExInfoStandard, &data)) {
    return win::lastError("stat " + path);
  }
  return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

char pathSeparator() {
  return '\\';
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (out.back() != '\\' && out.back() != '/') out += '\\';
  out.append(b);
  return out;
}

}  // namespace platform
