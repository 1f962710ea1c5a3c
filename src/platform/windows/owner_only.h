// Files only their owner may use. POSIX mode bits have no meaning on
// Windows; what 0600 asks for is an access list that grants the user this
// process runs as full control and nobody else anything, marked protected
// so that nothing the folder passes on to its files is added to it.
#pragma once

// windows.h first: the other Windows headers build on it.
#include <windows.h>

#include <string>
#include <vector>

namespace platform::win {

// Whether a mode asks for a file only its owner may use: no group or other
// bits.
inline bool ownerOnly(unsigned mode) {
  return (mode & 077) == 0;
}

// The SID of the user this process runs as; empty when it cannot be read.
std::vector<BYTE> currentUserSid();

// The owner-only access list, ready for CreateFileW and for a file that
// already exists.
class OwnerOnlyAccess {
 public:
  OwnerOnlyAccess();
  OwnerOnlyAccess(const OwnerOnlyAccess&) = delete;
  OwnerOnlyAccess& operator=(const OwnerOnlyAccess&) = delete;

  // The Win32 error of building the list; ERROR_SUCCESS when it is ready.
  DWORD error() const { return error_; }
  // For CreateFileW, so a new file has the list from its first moment (the
  // system ignores it when the file already exists).
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }
  // The descriptor itself: the list, marked protected.
  SECURITY_DESCRIPTOR* descriptor() { return &descriptor_; }
  // Puts the list on a file at path; a Win32 error code.
  DWORD apply(const std::wstring& path);

 private:
  DWORD error_ = ERROR_SUCCESS;
  std::vector<BYTE> sid_;
  std::vector<BYTE> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

// Gives a file back the access list its folder passes on, an ordinary
// file's; a Win32 error code.
DWORD inheritAccess(const std::wstring& path);

}  // namespace platform::win
