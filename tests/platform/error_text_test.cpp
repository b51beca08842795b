// The texts of operating-system errors: errno values with the C library's
// words, the system's own codes with the system's (Winsock's and Win32's on
// Windows), each "<text> (os error N)" in UTF-8.
#include "platform/os.hpp"

#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#include <winsock2.h>
#endif

namespace vx {
namespace {

TEST(ErrorText, ErrnoValuesReadAsTheCLibraryWordsThem) {
  struct Case {
    int errnum;
    const char* want;
  } cases[] = {
      {EACCES, "Permission denied (os error 13)"},
      {ENOENT, "No such file or directory (os error 2)"},
      {EFBIG, "File too large (os error 27)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(os::error_text(c.errnum), c.want);
    EXPECT_EQ(os::error_text(std::error_code(c.errnum, std::generic_category())), c.want);
  }
}

TEST(ErrorText, SystemCodesReadAsTheSystemWordsThem) {
#ifdef _WIN32
  for (const int code : {int{ERROR_ACCESS_DENIED}, int{ERROR_FILE_NOT_FOUND}, int{WSAECONNREFUSED}}) {
    const std::string text = os::system_error_text(code);
    const std::string suffix = " (os error " + std::to_string(code) + ")";
    ASSERT_GT(text.size(), suffix.size() + 3) << text;  // a message before the number
    EXPECT_EQ(text.substr(text.size() - suffix.size()), suffix);
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;  // the message table's line end is gone
    EXPECT_TRUE(utf8::valid(text)) << text;
    EXPECT_EQ(os::error_text(std::error_code(code, std::system_category())), text);
  }
  // The same number means another thing to the C library.
  EXPECT_NE(os::system_error_text(ERROR_ACCESS_DENIED), os::error_text(ERROR_ACCESS_DENIED));
#else
  EXPECT_EQ(os::system_error_text(ECONNREFUSED), "Connection refused (os error 111)");
  EXPECT_EQ(os::error_text(std::error_code(ECONNREFUSED, std::system_category())), "Connection refused (os error 111)");
#endif
}

}  // namespace
}  // namespace vx
