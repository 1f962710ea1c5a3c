// The registry subset under HKEY_CURRENT_USER with the wide Win32 calls.
#include "platform/registry.h"

#include "platform/windows/wide.h"

#include <windows.h>

#include <vector>

namespace platform {

class RegistryKey::Impl {
 public:
  explicit Impl(HKEY k) : key(k) {}
  ~Impl() { RegCloseKey(key); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  HKEY key;
};

namespace {

REGSAM accessMask(KeyAccess access) {
  switch (access) {
    case KeyAccess::read:
      return KEY_READ;
    case KeyAccess::setValue:
      return KEY_SET_VALUE;
    case KeyAccess::full:
      break;
  }
  return KEY_ALL_ACCESS;
}

// Registry calls return their error code instead of setting the last error.
base::Error regError(LSTATUS rc) {
  return win::winError("", static_cast<unsigned long>(rc));
}

}  // namespace

RegistryKey::RegistryKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RegistryKey::RegistryKey(RegistryKey&&) noexcept = default;
RegistryKey& RegistryKey::operator=(RegistryKey&&) noexcept = default;
RegistryKey::~RegistryKey() = default;

base::Status RegistryKey::setString(std::string_view name, std::string_view value) {
  auto wname = win::widenCString(name);
  if (!wname) return wname.error();
  auto wvalue = win::widenCString(value);
  if (!wvalue) return wvalue.error();
  // REG_SZ data counts its terminating NUL.
  const std::size_t bytes = (wvalue->size() + 1) * sizeof(wchar_t);
  if (bytes > MAXDWORD) return base::Error("invalid argument");
  const LSTATUS rc =
      RegSetValueExW(impl_->key, wname->c_str(), 0, REG_SZ,
                     reinterpret_cast<const BYTE*>(wvalue->c_str()), static_cast<DWORD>(bytes));
  if (rc != ERROR_SUCCESS) return regError(rc);
  return {};
}

base::Result<std::string> RegistryKey::getString(std::string_view name) const {
  auto wname = win::widenCString(name);
  if (!wname) return wname.error();
  std::vector<wchar_t> buf(64);
  for (;;) {
    DWORD type = 0;
    DWORD bytes = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
    const LSTATUS rc = RegQueryValueExW(impl_->key, wname->c_str(), nullptr, &type,
                                        reinterpret_cast<BYTE*>(buf.data()), &bytes);
    if (rc == ERROR_MORE_DATA) {
      // The value may grow between two reads: ask again with the size given.
      buf.resize(bytes / sizeof(wchar_t) + 2);
      continue;
    }
    if (rc != ERROR_SUCCESS) return regError(rc);
    if (type != REG_SZ && type != REG_EXPAND_SZ) {
      return base::Error("unexpected key value type", &base::kNotFound);
    }
    // Stored data need not end in a NUL, and may hold one early: the text
    // ends at the first NUL or at the end of the data.
    std::wstring_view text(buf.data(), bytes / sizeof(wchar_t));
    text = text.substr(0, text.find(L'\0'));
    return win::narrow(text);
  }
}

base::Status RegistryKey::deleteValue(std::string_view name) {
  auto wname = win::widenCString(name);
  if (!wname) return wname.error();
  const LSTATUS rc = RegDeleteValueW(impl_->key, wname->c_str());
  if (rc != ERROR_SUCCESS) return regError(rc);
  return {};
}

base::Result<RegistryKey> createKey(std::string_view path, KeyAccess access) {
  auto wpath = win::widenCString(path);
  if (!wpath) return wpath.error();
  HKEY key = nullptr;
  const LSTATUS rc =
      RegCreateKeyExW(HKEY_CURRENT_USER, wpath->c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      accessMask(access), nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return regError(rc);
  return RegistryKey(std::make_unique<RegistryKey::Impl>(key));
}

base::Result<RegistryKey> openKey(std::string_view path, KeyAccess access) {
  auto wpath = win::widenCString(path);
  if (!wpath) return wpath.error();
  HKEY key = nullptr;
  const LSTATUS rc = RegOpenKeyExW(HKEY_CURRENT_USER, wpath->c_str(), 0, accessMask(access), &key);
  if (rc != ERROR_SUCCESS) return regError(rc);
  return RegistryKey(std::make_unique<RegistryKey::Impl>(key));
}

base::Status deleteKey(std::string_view path) {
  auto wpath = win::widenCString(path);
  if (!wpath) return wpath.error();
  // An empty path would name HKEY_CURRENT_USER itself.
  if (wpath->empty()) return base::Error("invalid argument");
  const LSTATUS rc = RegDeleteKeyW(HKEY_CURRENT_USER, wpath->c_str());
  if (rc != ERROR_SUCCESS) return regError(rc);
  return {};
}

}  // namespace platform
