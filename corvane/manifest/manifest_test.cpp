// The manifest as the host reads it: a resource of the built DLL, found by
// type, id and language.

#include <windows.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fakes/plugin_module.h"

// RT_RCDATA, as the wide-character resource type.
constexpr int rc_data = 10;

namespace {

// Reads the resource from the built DLL and returns its bytes, or an empty string when the DLL or
// the resource isn't found. EXPECT is used because an ASSERT can't return from a function with a
// result.
std::string manifest_bytes() {
  const std::filesystem::path path = fakes::default_plugin_path();
  // Mapped as data only: no DllMain runs and no imports are resolved, so the plugin never starts
  // inside the test.
  HMODULE dll = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  EXPECT_NE(dll, nullptr) << path;
  if (dll == nullptr) return {};
  HRSRC resource = FindResourceExW(dll, MAKEINTRESOURCEW(rc_data), MAKEINTRESOURCEW(101),
                                   MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  EXPECT_NE(resource, nullptr);
  if (resource == nullptr) return {};
  HGLOBAL loaded = LoadResource(dll, resource);
  const auto* data = static_cast<const char*>(LockResource(loaded));
  // Resource data has no terminating null, so the length comes from SizeofResource. The copy must
  // precede FreeLibrary, which unmaps what data points to.
  std::string bytes(data, SizeofResource(dll, resource));
  FreeLibrary(dll);
  return bytes;
}

TEST(Manifest, IsTheExactDocument) {
  // Compared byte for byte: CRLF line ends, tab indents and no line break after the closing brace.
  constexpr std::string_view expected =
      "{\r\n"
      "\t\"name\": \"corvane\",\r\n"
      "\t\"displayname\": \"CORVANE\",\r\n"
      "\t\"description\": \"adds bots as a plugin\",\r\n"
      "\t\"api_version\": \"2\",\r\n"
      "\t\"version\": \"1.0\",\r\n"
      "\t\"run_on_server\": true,\r\n"
      "\t\"run_on_client\": false\r\n"
      "}";
  EXPECT_EQ(manifest_bytes(), expected);
}

TEST(Manifest, HasTheSevenKeysInOrderWithTheirTypes) {
  // ordered_json keeps the keys in document order; plain json would sort them and hide a
  // reordering.
  const auto manifest = nlohmann::ordered_json::parse(manifest_bytes());
  const std::vector<std::pair<std::string, nlohmann::json::value_t>> expected{
      {"name", nlohmann::json::value_t::string},           {"displayname", nlohmann::json::value_t::string},
      {"description", nlohmann::json::value_t::string},    {"api_version", nlohmann::json::value_t::string},
      {"version", nlohmann::json::value_t::string},        {"run_on_server", nlohmann::json::value_t::boolean},
      {"run_on_client", nlohmann::json::value_t::boolean},
  };
  // Must stop the test on a mismatch, since the loop indexes expected by the manifest's position.
  ASSERT_EQ(manifest.size(), expected.size());
  std::size_t i = 0;
  for (const auto& [key, value] : manifest.items()) {
    EXPECT_EQ(key, expected[i].first);
    EXPECT_EQ(value.type(), expected[i].second) << key;
    ++i;
  }
  EXPECT_EQ(manifest["api_version"], "2");
  EXPECT_EQ(manifest["run_on_server"], true);
  EXPECT_EQ(manifest["run_on_client"], false);
}

}  // namespace
