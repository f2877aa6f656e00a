#include <fstream>
#include <string>
#include <system_error>

#include "corvane/gamedata/game_data.h"
#include "platform/file_kind.h"
#include "platform/path_text.h"

namespace corvane::gamedata {

std::array<std::filesystem::path, 2> game_data_paths(const std::filesystem::path& plugin_path) {
  const std::filesystem::path folder = plugin_path.parent_path();
  return {folder / operator_file_name, folder / shipped_file_name};
}

common::Expected<GameData, GameDataError> load_game_data(const std::filesystem::path& path, Schema schema) {
  std::string name = platform::path_bytes(path);
  const auto refused = [&name](std::string message) {
    return common::Unexpected{GameDataError{std::move(name), 0, 0, std::move(message)}};
  };
  std::error_code error;
  const platform::FileKind kind = platform::file_kind(path, error);
  if (error) return refused("cannot be read: " + error.message());
  if (kind == platform::FileKind::Missing) {
    return common::Unexpected{GameDataError{std::move(name), 0, 0, "does not exist", true}};
  }
  if (kind != platform::FileKind::Regular) return refused("is not a regular file");

  std::ifstream file(path, std::ios::binary);
  if (!file) return refused("cannot be opened");
  // One byte past the bound is enough for the parser to refuse a file as too large.
  std::string text(max_file_size + 1, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (file.bad()) return refused("cannot be read");
  text.resize(static_cast<std::size_t>(file.gcount()));
  return parse_game_data(text, name, schema);
}

}  // namespace corvane::gamedata
