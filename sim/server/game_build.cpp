/*
 * Hands a run over to the copy of the current executable that lies in another game build's
 * directory, when such a build is asked for by name. run_elsewhere_for_game_build() decides: no
 * value means that this process carries on, a value is the exit code to leave with. The copy gets
 * the same arguments and so asks for the same build again; comparing the game directory with that
 * name keeps it from starting itself once more.
 */
#include "game_build.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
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

// Each string is also the name of a directory under "mismatched", so renaming one means renaming
// its directory.
constexpr std::string_view forms[] = {"usercmd-inside-function",
                                      "small-engine-image",
                                      "data-inside-function",
                                      "moved",
                                      "layout-changed",
                                      "moved-without-game-data",
                                      "rebuilt",
                                      "ambiguous"};

std::filesystem::path build_directory(std::string_view form) {
  std::filesystem::path games = fakes::game_directory().parent_path();
  // The running program may itself be in such a build: games/mismatched/moved needs one more step
  // up than games/base to arrive at games.
  if (games.filename() == "mismatched") games = games.parent_path();
  return games / "mismatched" / std::filesystem::path(std::string(form));
}

// Runs the copy of the running executable in the directory of `form`, with
// the same arguments and working directory, and returns its exit code; an
// error text when it cannot be started. Natively the copy replaces this
// process and nothing returns but an error.
common::Expected<int, std::string> run_in_game_build(std::string_view form, int argc, char** argv) {
  const auto executable = platform::executable_path();
  if (!executable) return common::Unexpected{std::string("cannot find the running executable")};
  const std::filesystem::path copy = build_directory(form) / executable->filename();
  if (!std::filesystem::exists(copy)) {
    return common::Unexpected{fmt::format("the {} build of the game has no {}", form, copy.string())};
  }
#if defined(_WIN32)
  (void)argc;
  (void)argv;
  // The command line as this process got it: the copy reads its own path
  // from the system, not from its first argument.
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  // Together with the inherited handles (TRUE below), this lets the copy read and write this
  // process's standard streams.
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  // CreateProcessW may write into the command line it is given, so it gets a buffer of its own.
  std::wstring command_line = GetCommandLineW();
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(copy.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                      &process)) {
    return common::Unexpected{fmt::format("cannot start {}: system error {}", copy.string(), GetLastError())};
  }
  CloseHandle(process.hThread);
  // The process handle stays open past the wait, since the exit code is read through it.
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD exit_code = 1;
  GetExitCodeProcess(process.hProcess, &exit_code);
  CloseHandle(process.hProcess);
  return static_cast<int>(exit_code);
#else
  std::vector<char*> arguments(argv, argv + argc);
  std::string path = copy.string();
  // The copy sees its own path as its first argument; at() throws if the argument list is empty.
  arguments.at(0) = path.data();
  // execv finds the end of the list by this null pointer.
  arguments.push_back(nullptr);
  execv(path.c_str(), arguments.data());
  return common::Unexpected{fmt::format("cannot start {}: {}", path, std::strerror(errno))};
#endif
}

}  // namespace

std::string_view game_build_names() {
  static const std::string names = [] {
    std::string text;
    for (std::size_t i = 0; i < std::size(forms); ++i) {
      // The last name is joined with "or": a, b and c would give "a, b or c". Built on the first
      // call and kept, so the returned view stays valid.
      if (i > 0) text += i + 1 == std::size(forms) ? " or " : ", ";
      text += forms[i];
    }
    return text;
  }();
  return names;
}

bool is_game_build(std::string_view form) { return std::ranges::find(forms, form) != std::end(forms); }

bool runs_in_game_build(std::string_view form) {
  const std::filesystem::path here = fakes::game_directory();
  // Both the name and the parent must match; a directory of that name elsewhere does not count.
  return here.filename() == std::filesystem::path(std::string(form)) && here.parent_path().filename() == "mismatched";
}

std::optional<int> run_elsewhere_for_game_build(const std::optional<std::string>& form, std::string_view program,
                                                int argc, char** argv) {
  if (!form || runs_in_game_build(*form)) return std::nullopt;
  const auto exit_code = run_in_game_build(*form, argc, argv);
  // The copy's exit code is passed on even when it is a failure; 1 below stands for a copy that
  // did not start, told apart only by the message.
  if (exit_code) return *exit_code;
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(program.size()), program.data(), exit_code.error().c_str());
  return 1;
}

}  // namespace sim
