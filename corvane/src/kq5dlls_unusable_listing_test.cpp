// The loaders from a game directory whose engine and server modules list
// their functions unusably: copies of a small module (that holds none of the
// game's offsets) whose list is damaged where the system's loader does not
// look (on Windows the exception directory reaches past the image, natively
// the symbol tables' entry size is wrong). The module is refused with one
// warning, never checked against a list that cannot be read.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kq5dlls.h"
#include "never_called_callbacks.h"
#include "platform/module_image.h"
#include "velloc/testing/captured_log.h"

namespace {

using velloc::testing::CapturedLog;

template <class T>
T read_at(const std::vector<char>& bytes, std::size_t at) {
  T value{};
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

template <class T>
void write_at(std::vector<char>& bytes, std::size_t at, T value) {
  std::memcpy(bytes.data() + at, &value, sizeof value);
}

void damage_listing(std::vector<char>& module) {
#if defined(_WIN32)
  const auto pe = read_at<std::uint32_t>(module, 0x3C);
  write_at<std::uint32_t>(module, pe + 24 + 112 + 3 * 8 + 4, 0x7FFFFFF0);  // the exception directory's size
#else
  const auto sections = read_at<std::uint64_t>(module, 0x28);
  const auto count = read_at<std::uint16_t>(module, 0x3C);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t header = sections + 64 * i;
    const auto type = read_at<std::uint32_t>(module, header + 4);
    if (type == 2 || type == 11) write_at<std::uint64_t>(module, header + 56, 23);  // a symbol table's entry size
  }
#endif
}

const char* const listing_error =
#if defined(_WIN32)
    "the exception directory lies outside the image";
#else
    "its file cannot be read: malformed ELF file: unexpected symbol size";
#endif

class UnusableListing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::filesystem::path dir = corvane::get_exe_dir();
    std::ifstream in(dir / "small_module", std::ios::binary);
    std::vector<char> module{std::istreambuf_iterator<char>(in), {}};
    ASSERT_GT(module.size(), 0x400u);
    damage_listing(module);
    std::filesystem::create_directories(dir / "bin" / "x64_retail");
    for (const std::filesystem::path& path :
         {dir / "bin" / "x64_retail" / "engine.dll", dir / (std::string(platform::library_prefix) + "server.dll")}) {
      std::ofstream(path, std::ios::binary).write(module.data(), static_cast<std::streamsize>(module.size()));
    }
  }
};

TEST_F(UnusableListing, RefusesTheModuleWithOneWarning) {
  const corvane::testing::NeverCalledCallbacks callbacks;
  for (const bool engine : {true, false}) {
    const std::string file = engine ? "engine.dll" : std::string(platform::library_prefix) + "server.dll";
    corvane::SourceEngineData data;
    CapturedLog::clear();
    if (engine) {
      corvane::load_engine_dll(data, {callbacks});
    } else {
      corvane::load_server_dll(data, {callbacks});
    }

    const auto records = CapturedLog::records();
    ASSERT_GE(records.size(), 4u) << file;
    EXPECT_TRUE(records[1].message.starts_with(file + " image size 0x")) << records[1].message;
    EXPECT_EQ(records[2].level, 3);
    EXPECT_EQ(records[2].module_path, "corvane::kq5dlls");
    EXPECT_EQ(records[2].message, "the functions " + file + " lists cannot be used: " + listing_error);
    for (std::size_t i = 3; i < records.size(); ++i) {
      EXPECT_EQ(records[i].level, 4) << records[i].message;
      EXPECT_TRUE(records[i].message.starts_with("refusing " + file + ": ")) << records[i].message;
    }
    EXPECT_EQ(fmt::format("{}", data), fmt::format("{}", corvane::SourceEngineData{})) << file;
  }
}

}  // namespace
