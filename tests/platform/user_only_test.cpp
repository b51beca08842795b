// Windows: private files and folders are the user's alone. Their access
// lists are read back from the system: protected from inheritance, one
// entry, allowing full control, for the process's user.
#include "tests/support/temp_dir.hpp"
#include "tests/support/wine.hpp"
#include "platform/files.hpp"
#include "platform/user_only.hpp"

#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <string>

namespace vx {
namespace {

namespace fs = std::filesystem;

constexpr fs::perms k0600 = fs::perms::owner_read | fs::perms::owner_write;
constexpr BYTE kFolderInheritance = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;

std::string sid_text(PSID sid) {
  LPSTR text = nullptr;
  if (!ConvertSidToStringSidA(sid, &text)) return "?";
  std::string s(text);
  LocalFree(text);
  return s;
}

// The access list as read back: whether it is protected, and each entry as
// "<type> <flags> <mask> <SID>".
struct Access {
  bool is_protected = false;
  std::vector<std::string> entries;
};

Access describe(SECURITY_DESCRIPTOR_CONTROL control, PACL acl) {
  Access a;
  a.is_protected = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; acl && i < acl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(acl, i, &entry)) break;
    const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
    const bool allowed = ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE;
    a.entries.push_back(std::string(allowed ? "allow" : "other") + " " + std::to_string(ace->Header.AceFlags) +
                        " " + std::to_string(ace->Mask) + " " +
                        (allowed ? sid_text(const_cast<DWORD*>(&ace->SidStart)) : ""));
  }
  return a;
}

Access read_access(const fs::path& path) {
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                         &acl, nullptr, &sd);
  EXPECT_EQ(rc, static_cast<DWORD>(ERROR_SUCCESS)) << path;
  if (rc != ERROR_SUCCESS) return {};
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  Access a = describe(control, acl);
  LocalFree(sd);
  return a;
}

// The process's user, read here on its own.
std::string user_sid() {
  HANDLE token = nullptr;
  EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  char buf[256];
  DWORD size = 0;
  EXPECT_TRUE(GetTokenInformation(token, TokenUser, buf, sizeof buf, &size));
  CloseHandle(token);
  return sid_text(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid);
}

// The user alone: `flags` are the entry's inheritance flags (an entry a
// file received from its folder also carries INHERITED_ACE).
std::string user_only(BYTE flags) {
  return "allow " + std::to_string(flags) + " " + std::to_string(FILE_ALL_ACCESS) + " " + user_sid();
}

TEST(UserOnly, TheDescriptorHandedToTheSystemHoldsTheUserAlone) {
  for (const auto kind : {files::UserOnlyAccess::Kind::file, files::UserOnlyAccess::Kind::folder}) {
    files::UserOnlyAccess access(kind);
    auto* sd = static_cast<PSECURITY_DESCRIPTOR>(access.attributes()->lpSecurityDescriptor);
    EXPECT_FALSE(access.attributes()->bInheritHandle);
    BOOL present = FALSE, defaulted = TRUE;
    PACL acl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &acl, &defaulted));
    EXPECT_TRUE(present);
    EXPECT_FALSE(defaulted);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(sd, &control, &revision));
    const Access a = describe(control, acl);
    EXPECT_TRUE(a.is_protected);
    const BYTE flags = kind == files::UserOnlyAccess::Kind::folder ? kFolderInheritance : 0;
    EXPECT_EQ(a.entries, std::vector<std::string>{user_only(flags)});
  }
}

// What Windows keeps: each private object's list exactly as handed over, and
// what files made inside a private folder inherit.
TEST(UserOnly, PrivateFilesAndFoldersKeepTheUserAloneOnDisk) {
  if (vxtest::running_under_wine()) GTEST_SKIP() << "Wine keeps no access lists (see the next test)";
  vxtest::TempDir tmp;
  const fs::path top = tmp.path() / "a";
  const fs::path dir = top / "b";
  files::make_private_dir(dir);
  for (const auto& d : {top, dir}) {
    SCOPED_TRACE(d.string());
    const Access a = read_access(d);
    EXPECT_TRUE(a.is_protected);
    EXPECT_EQ(a.entries, std::vector<std::string>{user_only(kFolderInheritance)});
  }

  // A 0600 file is made with its own list, and keeps it when replaced.
  const fs::path key = dir / "s.key.pem";
  for (const char* text : {"key", "key 2"}) {
    files::write_atomic(key, text, k0600);
    const Access a = read_access(key);
    EXPECT_TRUE(a.is_protected);
    EXPECT_EQ(a.entries, std::vector<std::string>{user_only(0)});
  }

  // A public file in the private folder has only what the folder passes on.
  files::write_atomic(dir / "s.pem", "chain", k0600 | fs::perms::group_read | fs::perms::others_read);
  const Access chain = read_access(dir / "s.pem");
  EXPECT_FALSE(chain.is_protected);
  EXPECT_EQ(chain.entries, std::vector<std::string>{user_only(INHERITED_ACE)});

  // An existing folder made by others' rules is tightened.
  const fs::path loose = tmp.path() / "loose";
  ASSERT_TRUE(CreateDirectoryW(loose.c_str(), nullptr));
  files::make_private_dir(loose);
  const Access tightened = read_access(loose);
  EXPECT_TRUE(tightened.is_protected);
  EXPECT_EQ(tightened.entries, std::vector<std::string>{user_only(kFolderInheritance)});
}

// Wine keeps no access list on disk: it turns the list a file is created
// with into Unix mode bits (the user's entry gives the owner and group bits)
// and reads a list back made from the mode (the owner, SYSTEM for the group
// bits and Everyone for the others bits, never protected); a list set on an
// existing file changes nothing. What holds there: private folders and 0600
// files give others nothing, where a file made the usual way has an entry
// for Everyone.
TEST(UserOnly, UnderWinePrivateFilesAndFoldersGiveOthersNothing) {
  if (!vxtest::running_under_wine()) GTEST_SKIP() << "Windows keeps the lists themselves (the test above)";
  vxtest::TempDir tmp;
  const auto has_everyone = [](const fs::path& p) {
    const Access a = read_access(p);
    for (const auto& e : a.entries) {
      if (e.ends_with(" S-1-1-0")) return true;
    }
    return a.entries.empty();  // nothing read back is no proof either
  };
  const fs::path dir = tmp.path() / "a" / "b";
  files::make_private_dir(dir);
  files::write_atomic(dir / "s.key.pem", "key", k0600);
  files::write_atomic(tmp.path() / "s.key.pem", "key", k0600);
  for (const auto& p : {tmp.path() / "a", dir, dir / "s.key.pem", tmp.path() / "s.key.pem"}) {
    EXPECT_FALSE(has_everyone(p)) << p;
  }
  files::write_atomic(tmp.path() / "plain", "x", fs::perms::unknown);
  EXPECT_TRUE(has_everyone(tmp.path() / "plain"));
}

}  // namespace
}  // namespace vx
