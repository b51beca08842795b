#pragma once
// Windows: access for the user alone, the counterpart of the modes 0600 and
// 0700 (files.cpp gives it to private files and to the folders it makes).
#ifdef _WIN32
#include "platform/windows_api.hpp"

#include <filesystem>
#include <vector>

namespace vx::files {

// A security descriptor whose access list holds one entry: full control for
// the user the process runs as. It is protected: nothing is inherited from
// the folder above. A folder's entry is inherited by the files and folders
// made inside it, so they too are the user's alone. Throws vx::Error when
// the process's user cannot be read.
class UserOnlyAccess {
 public:
  enum class Kind { file, folder };
  explicit UserOnlyAccess(Kind kind);
  UserOnlyAccess(const UserOnlyAccess&) = delete;
  UserOnlyAccess& operator=(const UserOnlyAccess&) = delete;

  // For CreateFileW / CreateDirectoryW: the object gets the descriptor as
  // it is made, so that it is never open to others.
  SECURITY_ATTRIBUTES* attributes() noexcept { return &attributes_; }
  PACL acl() noexcept { return reinterpret_cast<PACL>(acl_.data()); }
  PSID user() const noexcept;
  // The entry's inheritance flags (none for a file).
  BYTE inheritance() const noexcept { return inheritance_; }

 private:
  std::vector<unsigned char> token_user_;  // TOKEN_USER with the SID after it
  std::vector<unsigned char> acl_;
  BYTE inheritance_ = 0;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

// Gives the existing file or folder `path` the access of `access` unless it
// has exactly that already (a protected list of that one entry).
void restrict_to_user(const std::filesystem::path& path, UserOnlyAccess& access);

}  // namespace vx::files
#endif
