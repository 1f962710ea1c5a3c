// The part of the Windows registry the program uses: keys and string values
// under HKEY_CURRENT_USER, addressed by backslash-separated paths such as
// "Software\\Classes\\com.cloudflare.warp". On other systems a small
// file-backed store in the user's data root stands in.
#pragma once

#include "base/result.h"

#include <memory>
#include <string>
#include <string_view>

namespace platform {

enum class KeyAccess { read, setValue, full };

class RegistryKey {
 public:
  class Impl;
  explicit RegistryKey(std::unique_ptr<Impl> impl);
  RegistryKey(RegistryKey&&) noexcept;
  RegistryKey& operator=(RegistryKey&&) noexcept;
  ~RegistryKey();  // closes the key

  // name "" is the key's default value. Values are REG_SZ.
  base::Status setString(std::string_view name, std::string_view value);
  // Fails with base::kNotFound when the value is missing, and also when it is
  // not a string.
  base::Result<std::string> getString(std::string_view name) const;
  // Fails with base::kNotFound when the value does not exist.
  base::Status deleteValue(std::string_view name);

 private:
  std::unique_ptr<Impl> impl_;
};

// Creates the key and any missing parents, or opens it when it exists.
base::Result<RegistryKey> createKey(std::string_view path, KeyAccess access = KeyAccess::full);
// Opens an existing key; base::kNotFound when it is missing.
base::Result<RegistryKey> openKey(std::string_view path, KeyAccess access);
// Deletes a key with its values; fails while it has subkeys.
base::Status deleteKey(std::string_view path);

}  // namespace platform
