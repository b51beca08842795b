/*
 * Gives a file or folder access for the process's own user alone on Windows, either as it is
 * created or afterwards. The constructor reads the user from the process token, fills a one-entry
 * access list, puts it in a protected security descriptor and points the SECURITY_ATTRIBUTES at
 * that descriptor. restrict_to_user reads a path's current list and rewrites it with the object's
 * list unless is_exactly finds an exact match already. Failing Windows calls become vx::Error
 * carrying the system's message text.
 */
#include "platform/user_only.hpp"

#ifdef _WIN32
#include "common/error.hpp"
#include "platform/os.hpp"

#include <aclapi.h>

namespace vx::files {
namespace {

// Reads the thread's last error, so it must run before any other API call replaces that error.
Error last_error() { return Error(os::system_error_text(static_cast<int>(GetLastError()))); }

// The token's user (TOKEN_USER followed by the SID it points to).
std::vector<unsigned char> process_user() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) throw last_error();
  DWORD size = 0;
  // This first call, with no buffer, only reports the needed size; its failure is expected and
  // ignored.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> info(size);
  // A size of zero means the size query failed, so the second call is skipped and ok is false.
  const BOOL ok = size > 0 && GetTokenInformation(token, TokenUser, info.data(), size, &size);
  // The error is read before CloseHandle so that closing the token cannot overwrite it.
  const DWORD err = GetLastError();
  CloseHandle(token);
  if (!ok) throw Error(os::system_error_text(static_cast<int>(err)));
  return info;
}

// Whether `acl` (under `control`) is exactly the list `access` builds.
bool is_exactly(SECURITY_DESCRIPTOR_CONTROL control, PACL acl, const UserOnlyAccess& access) {
  // A null list grants everyone access and never counts as a match; the list must also be
  // protected.
  if (!(control & SE_DACL_PROTECTED) || !acl || acl->AceCount != 1) return false;
  void* entry = nullptr;
  if (!GetAce(acl, 0, &entry)) return false;
  const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
  // The flags must match exactly, so a folder's inheriting entry on a file fails the check.
  return ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE && ace->Header.AceFlags == access.inheritance() &&
         ace->Mask == FILE_ALL_ACCESS && EqualSid(const_cast<DWORD*>(&ace->SidStart), access.user());
}

}  // namespace

UserOnlyAccess::UserOnlyAccess(Kind kind)
    : token_user_(process_user()),
      inheritance_(kind == Kind::folder ? OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE : 0) {
  const DWORD sid_size = GetLengthSid(user());
  // ACCESS_ALLOWED_ACE already holds the SID's first DWORD, so that DWORD is subtracted; a 28-byte
  // SID gives 8 + 12 - 4 + 28 = 44 bytes.
  acl_.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + sid_size);
  if (!InitializeAcl(acl(), static_cast<DWORD>(acl_.size()), ACL_REVISION) ||
      !AddAccessAllowedAceEx(acl(), ACL_REVISION, inheritance_, FILE_ALL_ACCESS, user()) ||
      !InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl(), FALSE) ||
      !SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
    throw last_error();
  attributes_.nLength = sizeof attributes_;
  attributes_.lpSecurityDescriptor = &descriptor_;
  attributes_.bInheritHandle = FALSE;
}

// The SID lives inside token_user_, so the pointer is valid only while this object lives.
PSID UserOnlyAccess::user() const noexcept {
  return reinterpret_cast<const TOKEN_USER*>(token_user_.data())->User.Sid;
}

void restrict_to_user(const std::filesystem::path& path, UserOnlyAccess& access) {
  PACL current = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD read = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                           nullptr, &current, nullptr, &descriptor);
  // A failed read does not throw; it falls through to the write, which reports its own error.
  if (read == ERROR_SUCCESS) {
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    const bool done = GetSecurityDescriptorControl(descriptor, &control, &revision) &&
                      is_exactly(control, current, access);
    // The system allocates the descriptor, and it is freed whether or not the list matched.
    LocalFree(descriptor);
    if (done) return;
  }
  // SetNamedSecurityInfoW takes a writable string, so it is given a copy of the path.
  std::wstring name = path.native();
  const DWORD set = SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                          DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                          nullptr, access.acl(), nullptr);
  if (set != ERROR_SUCCESS) throw Error(os::system_error_text(static_cast<int>(set)));
}

}  // namespace vx::files
#endif
