#pragma once
// Whether the test runs under Wine (the Windows build's tests do, on Linux):
// for the few places where Wine is known to differ from Windows.
#ifdef _WIN32
#include "platform/windows_api.hpp"
#endif

namespace vxtest {

inline bool running_under_wine() {
#ifdef _WIN32
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
#else
  return false;
#endif
}

}  // namespace vxtest
