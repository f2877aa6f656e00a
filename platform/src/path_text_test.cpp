/*
 * Pins down how a path becomes bytes: converted from UTF-16 to UTF-8 on Windows, and passed
 * through untouched elsewhere.
 */
#include "platform/path_text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

#if defined(_WIN32)
// An unpaired surrogate becomes U+FFFD, the bytes EF BF BD, and its neighbours survive. Two in the
// wrong order form no pair and so give two replacements.
TEST(PathBytes, Utf16UnitsBecomeUtf8AndUnpairedSurrogatesOneReplacementEach) {
  const struct {
    std::wstring units;
    std::string text;
  } cases[] = {
      {L"", ""},
      {L"C:\\Games\\Game\\bin\\x64_retail\\engine.dll", "C:\\Games\\Game\\bin\\x64_retail\\engine.dll"},
      {L"C:\\Spi\u00E9le\\\u20AC\\\U0001F600", "C:\\Spi\xC3\xA9le\\\xE2\x82\xAC\\\xF0\x9F\x98\x80"},
      {std::wstring(L"a") + wchar_t(0xD800) + L"b",
       "a\xEF\xBF\xBD"
       "b"},  // a lone high surrogate
      {std::wstring(L"a") + wchar_t(0xDC00) + L"b",
       "a\xEF\xBF\xBD"
       "b"},                                                    // a lone low surrogate
      {std::wstring(L"a") + wchar_t(0xDBFF), "a\xEF\xBF\xBD"},  // a high surrogate at the end
      {std::wstring(L"") + wchar_t(0xDC00) + wchar_t(0xD800), "\xEF\xBF\xBD\xEF\xBF\xBD"},  // the wrong order
      {std::wstring(3000, L'\u20AC'),
       [] {
         std::string euros;
         // Each euro sign is one UTF-16 unit but three bytes, so 3000 units fill 9000 bytes, the
         // most that many units can need.
         for (int i = 0; i < 3000; ++i) euros += "\xE2\x82\xAC";
         return euros;
       }()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::path_bytes(std::filesystem::path(c.units)), c.text) << testing::PrintToString(c.text);
  }
}
#else
TEST(PathBytes, AreThePathsOwnBytes) {
  // The byte FF never occurs in valid UTF-8, so a conversion or check would alter it.
  const std::string bytes = "/games/\xFF\xC3\xA9/engine.dll";
  EXPECT_EQ(platform::path_bytes(std::filesystem::path(bytes)), bytes);
}
#endif

}  // namespace
