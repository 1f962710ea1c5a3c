// Who besides its owner may read a file, from the file's access control list.
#include "platform/system.h"

#include "platform/windows/owner_only.h"
#include "platform/windows/wide.h"

// windows.h first: the other Windows headers build on it.
#include <windows.h>

#include <aclapi.h>

#include <memory>
#include <vector>

namespace platform {
namespace {

struct LocalDeleter {
  void operator()(void* p) const { LocalFree(p); }
};

std::vector<BYTE> wellKnownSid(WELL_KNOWN_SID_TYPE type) {
  std::vector<BYTE> buf(SECURITY_MAX_SID_SIZE);
  DWORD size = static_cast<DWORD>(buf.size());
  if (!CreateWellKnownSid(type, nullptr, buf.data(), &size)) return {};
  buf.resize(size);
  return buf;
}

}  // namespace

base::Result<bool> othersMayRead(const std::string& path) {
  auto wpath = win::widenCString(path);
  if (!wpath) return base::Error::wrap("stat " + path + ": ", wpath.error());
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = GetNamedSecurityInfoW(wpath->c_str(), SE_FILE_OBJECT,
                                         OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                         &owner, nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return win::winError("stat " + path, rc);
  std::unique_ptr<void, LocalDeleter> hold(sd);
  // No list at all lets everyone in.
  if (dacl == nullptr) return true;

  // Besides the owner: the user running the program (an elevated
  // administrator's files are owned by the Administrators group), and the
  // system and the administrators, whom every profile file admits and who
  // can read any file anyway.
  const std::vector<BYTE> trusted[] = {win::currentUserSid(), wellKnownSid(WinLocalSystemSid),
                                       wellKnownSid(WinBuiltinAdministratorsSid)};
  auto isTrusted = [&](PSID sid) {
    if (owner != nullptr && EqualSid(sid, owner)) return true;
    for (const std::vector<BYTE>& t : trusted) {
      if (!t.empty() && EqualSid(sid, const_cast<BYTE*>(t.data()))) return true;
    }
    return false;
  };

  constexpr ACCESS_MASK kRead = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL | MAXIMUM_ALLOWED;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return win::lastError("stat " + path);
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    // Entries only passed on to files created inside do not apply here.
    if (header->AceFlags & INHERIT_ONLY_ACE) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if ((allowed->Mask & kRead) != 0 && !isTrusted(&allowed->SidStart)) return true;
  }
  return false;
}

}  // namespace platform
