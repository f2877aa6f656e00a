#include "platform/file_kind.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

namespace {

class FileKind : public testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() / ("platform-file-kind-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::filesystem::path folder_;
};

TEST_F(FileKind, TellsAFileFromWhatIsMissingAndFromWhatIsNoFileOfBytes) {
  std::ofstream(folder_ / "file", std::ios::binary) << "bytes";
  std::filesystem::create_directory(folder_ / "folder");
  const struct {
    std::filesystem::path path;
    platform::FileKind kind;
  } cases[] = {
    {folder_ / "file", platform::FileKind::Regular},
    {folder_ / "missing", platform::FileKind::Missing},
    {folder_ / "missing" / "file", platform::FileKind::Missing},
    {folder_ / "folder", platform::FileKind::Other},
#if defined(_WIN32)
    {"\\\\.\\NUL", platform::FileKind::Other},
#else
    {"/dev/null", platform::FileKind::Other},
#endif
  };
  for (const auto& c : cases) {
    std::error_code error;
    EXPECT_EQ(platform::file_kind(c.path, error), c.kind) << c.path;
    EXPECT_FALSE(error) << c.path << ": " << error.message();
  }
}

#if !defined(_WIN32)
// Told without opening it, which would wait for a writer.
TEST_F(FileKind, AFifoIsNoFileOfBytes) {
  ASSERT_EQ(mkfifo((folder_ / "fifo").c_str(), 0600), 0);
  std::error_code error;
  EXPECT_EQ(platform::file_kind(folder_ / "fifo", error), platform::FileKind::Other);
  EXPECT_FALSE(error) << error.message();
}
#endif

}  // namespace
