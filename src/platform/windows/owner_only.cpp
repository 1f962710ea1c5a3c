#include "platform/windows/owner_only.h"

#include <aclapi.h>

namespace platform::win {

std::vector<BYTE> currentUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buf(size);
  const bool ok = size > 0 && GetTokenInformation(token, TokenUser, buf.data(), size, &size);
  CloseHandle(token);
  if (!ok) return {};
  PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  const BYTE* bytes = static_cast<const BYTE*>(sid);
  return std::vector<BYTE>(bytes, bytes + GetLengthSid(sid));
}

OwnerOnlyAccess::OwnerOnlyAccess() : sid_(currentUserSid()) {
  if (sid_.empty()) {
    const DWORD err = GetLastError();
    error_ = err != ERROR_SUCCESS ? err : ERROR_NO_TOKEN;
    return;
  }
  // One entry: the header, the allowed entry less its placeholder for the
  // SID's first word, and the SID.
  acl_.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + sid_.size());
  auto* acl = reinterpret_cast<ACL*>(acl_.data());
  if (!InitializeAcl(acl, static_cast<DWORD>(acl_.size()), ACL_REVISION) ||
      !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid_.data()) ||
      !InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
      !SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    error_ = GetLastError();
    return;
  }
  attributes_.nLength = sizeof attributes_;
  attributes_.lpSecurityDescriptor = &descriptor_;
  attributes_.bInheritHandle = FALSE;
}

DWORD OwnerOnlyAccess::apply(const std::wstring& path) {
  if (error_ != ERROR_SUCCESS) return error_;
  // The whole descriptor, protected flag included, as CreateFileW gets it.
  // Not SetNamedSecurityInfoW with PROTECTED_DACL_SECURITY_INFORMATION,
  // which means the same on Windows: Wine ignores that flag there and adds
  // what the folder passes on (everyone's read access, as run-wine-check
  // showed). A file has nothing below it, so nothing else differs.
  if (!SetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION, &descriptor_)) {
    return GetLastError();
  }
  return ERROR_SUCCESS;
}

DWORD inheritAccess(const std::wstring& path) {
  // An empty list of its own, unprotected: what is left is what the folder
  // passes on.
  ACL empty;
  if (!InitializeAcl(&empty, sizeof empty, ACL_REVISION)) return GetLastError();
  return SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                               DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION,
                               nullptr, nullptr, &empty, nullptr);
}

}  // namespace platform::win
