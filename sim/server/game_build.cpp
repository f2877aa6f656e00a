#include "game_build.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "fakes/plugin_module.h"
#include "platform/module.h"

namespace sim {
namespace {

constexpr std::string_view forms[] = {"usercmd-inside-function", "small-engine-image", "data-inside-function"};

std::filesystem::path build_directory(std::string_view form) {
  std::filesystem::path games = fakes::game_directory().parent_path();
  if (games.filename() == "mismatched") games = games.parent_path();
  return games / "mismatched" / std::filesystem::path(std::string(form));
}

}  // namespace

std::string_view game_build_names() { return "usercmd-inside-function, small-engine-image or data-inside-function"; }

bool is_game_build(std::string_view form) { return std::ranges::find(forms, form) != std::end(forms); }

bool runs_in_game_build(std::string_view form) {
  const std::filesystem::path here = fakes::game_directory();
  return here.filename() == std::filesystem::path(std::string(form)) && here.parent_path().filename() == "mismatched";
}

platform::Expected<int, std::string> run_in_game_build(std::string_view form, int argc, char** argv) {
  const auto executable = platform::executable_path();
  if (!executable) return platform::Unexpected{std::string("cannot find the running executable")};
  const std::filesystem::path copy = build_directory(form) / executable->filename();
  if (!std::filesystem::exists(copy)) {
    return platform::Unexpected{fmt::format("the {} build of the game has no {}", form, copy.string())};
  }
#if defined(_WIN32)
  (void)argc;
  (void)argv;
  // The command line as this process got it: the copy reads its own path
  // from the system, not from its first argument.
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  std::wstring command_line = GetCommandLineW();
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(copy.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                      &process)) {
    return platform::Unexpected{fmt::format("cannot start {}: system error {}", copy.string(), GetLastError())};
  }
  CloseHandle(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD exit_code = 1;
  GetExitCodeProcess(process.hProcess, &exit_code);
  CloseHandle(process.hProcess);
  return static_cast<int>(exit_code);
#else
  std::vector<char*> arguments(argv, argv + argc);
  std::string path = copy.string();
  arguments.at(0) = path.data();
  arguments.push_back(nullptr);
  execv(path.c_str(), arguments.data());
  return platform::Unexpected{fmt::format("cannot start {}: {}", path, std::strerror(errno))};
#endif
}

}  // namespace sim
