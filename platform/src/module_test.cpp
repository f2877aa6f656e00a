/*
 * Exercises loading, symbol lookup, release and path queries with a small library that lies beside
 * the test program. The tests follow a module from load_module through find_export to
 * release_module, and each successful load they check is paired with a release. Failure cases look
 * at the error's operation and code as well as at its text.
 */
#include "platform/module.h"
#include "platform/module_path.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

std::filesystem::path test_library() { return platform::executable_path()->parent_path() / PLATFORM_TEST_LIBRARY_FILE; }

// Gives null if the library is not loaded with its export, so the tests also use it as a sign that
// the module is usable.
void* find_marker(const platform::LoadedModule& module) {
  return platform::find_export(module, "platform_test_marker");
}

TEST(ModuleErrors, TextsNameTheCallAndWhetherTheSystemGaveACode) {
  using Operation = platform::ModuleError::Operation;
  // Each operation appears once with a code and once with 0; the code's value does not show in the
  // text, only whether there is one.
  const struct {
    platform::ModuleError error;
    std::string text;
  } cases[] = {
      {{Operation::Load, 126}, "LoadLibraryExW failed"},
      {{Operation::Load, 0}, "LoadLibraryExW failed, but system did not report the error"},
      {{Operation::Release, 5}, "FreeLibrary failed"},
      {{Operation::Release, 0}, "FreeLibrary failed, but system did not report the error"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::error_text(c.error), c.text);
}

TEST(LoadModule, GivesTheHandleAndTheAddressWhereTheImageStarts) {
  for (const std::uint32_t flags : {0u, 8u}) {  // default search, LOAD_WITH_ALTERED_SEARCH_PATH
    const auto module = platform::load_module(test_library(), flags);
    ASSERT_TRUE(module) << flags;
#if defined(_WIN32)
    // On Windows the module handle is itself the base address; on POSIX it is an opaque value, so
    // there only the bytes at the base are checked.
    EXPECT_EQ(module->base, reinterpret_cast<std::uintptr_t>(module->handle));
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(module->base), "MZ", 2), 0);
#else
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(module->base),
                          "\x7f"
                          "ELF",
                          4),
              0);
#endif
    const auto marker = reinterpret_cast<std::uintptr_t>(find_marker(*module));
    // The file's headers sit at the base, so an exported function must come after it. The upper
    // bound of 1 MiB shows that the address belongs to this small library.
    EXPECT_GT(marker, module->base);
    EXPECT_LT(marker, module->base + 0x100000);
    EXPECT_TRUE(platform::release_module(*module)) << flags;
  }
}

TEST(LoadModule, ASecondLoadIsAnotherReferenceToTheSameImage) {
  const auto first = platform::load_module(test_library(), 0);
  const auto second = platform::load_module(test_library(), 0);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(first->base, second->base);
  EXPECT_TRUE(platform::release_module(*second));
  // The loader counts references per module: two loads and one release leave one, so the image
  // must still be mapped and its export found.
  EXPECT_NE(find_marker(*first), nullptr) << "still loaded through the first reference";
  EXPECT_TRUE(platform::release_module(*first));
}

TEST(LoadModule, PathsOutsideAsciiReachTheSystemIntact) {
  // The folder name mixes accented Latin letters with Chinese characters, which few narrow code
  // pages hold together, so a lossy conversion on the way to the loader would make the load fail.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / u8"corvane-m\u00f6d\u00fcl-\u6d4b\u8bd5";
  std::filesystem::create_directories(dir);
  const std::filesystem::path copy = dir / test_library().filename();
  // Overwriting lets the test run again when an earlier run was cut short and left its copy
  // behind.
  std::filesystem::copy_file(test_library(), copy, std::filesystem::copy_options::overwrite_existing);

  const auto module = platform::load_module(copy, 8);
  ASSERT_TRUE(module);
  EXPECT_NE(find_marker(*module), nullptr);
  // The release has to come before the folder is removed, since Windows does not delete the file
  // of a loaded module.
  EXPECT_TRUE(platform::release_module(*module));
  std::filesystem::remove_all(dir);
}

TEST(LoadModule, MissingModuleFailsWithTheSystemsCode) {
  const auto module = platform::load_module(platform::executable_path()->parent_path() / "no-such-module.dll", 8);
  ASSERT_FALSE(module);
  EXPECT_EQ(module.error().operation, platform::ModuleError::Operation::Load);
  // A code other than 0 is also what keeps the remark about a missing error out of the text
  // compared below.
  EXPECT_NE(module.error().system_code, 0u);
#if defined(_WIN32)
  EXPECT_EQ(module.error().system_code, static_cast<std::uint32_t>(ERROR_MOD_NOT_FOUND));
#endif
  EXPECT_EQ(platform::error_text(module.error()), "LoadLibraryExW failed");
}

#if defined(_WIN32)
TEST(LoadModule, RestoresTheThreadsErrorMode) {
  DWORD original = 0;
  // This mode differs from the one load_module sets for itself, so a missing restore would show.
  // Both a failing and a successful load are tried, as each must put the mode back.
  ASSERT_TRUE(SetThreadErrorMode(SEM_NOGPFAULTERRORBOX, &original));
  (void)platform::load_module(platform::executable_path()->parent_path() / "no-such-module.dll", 0);
  EXPECT_EQ(GetThreadErrorMode(), static_cast<DWORD>(SEM_NOGPFAULTERRORBOX));
  (void)platform::load_module(test_library(), 0);
  EXPECT_EQ(GetThreadErrorMode(), static_cast<DWORD>(SEM_NOGPFAULTERRORBOX));
  SetThreadErrorMode(original, nullptr);
}
#endif

TEST(ExecutablePath, IsTheAbsolutePathOfThisProgram) {
  const auto path = platform::executable_path();
  ASSERT_TRUE(path);
  EXPECT_TRUE(path->is_absolute()) << path->string();
  // Comparing the stem leaves out the extension, which only some systems give a program.
  EXPECT_EQ(path->stem(), "platform_test");
  EXPECT_TRUE(std::filesystem::is_regular_file(*path));
}

TEST(ModulePathOf, NamesTheFileOfTheModuleThatHoldsTheAddress) {
  const auto module = platform::load_module(test_library(), 8);
  ASSERT_TRUE(module);
  const auto library = platform::module_path_of(find_marker(*module));
  ASSERT_TRUE(library);
  EXPECT_TRUE(library->is_absolute()) << library->string();
  // equivalent compares the files themselves, so a different spelling of the path or a symbolic
  // link does not matter.
  EXPECT_TRUE(std::filesystem::equivalent(*library, test_library())) << library->string();
  EXPECT_TRUE(platform::release_module(*module));

  // A static object lies in the program's own image; a local one would be on the stack, which
  // belongs to no module.
  static const int in_this_program = 0;
  const auto program = platform::module_path_of(&in_this_program);
  ASSERT_TRUE(program);
  EXPECT_TRUE(std::filesystem::equivalent(*program, *platform::executable_path())) << program->string();
}

TEST(ModulePathOf, FailsForAnAddressInNoModule) {
  // Heap memory is mapped and valid but is part of no module's image, so the lookup must fail
  // rather than name the program.
  const auto heap = std::make_unique<int[]>(1024);
  EXPECT_FALSE(platform::module_path_of(heap.get()));
  EXPECT_FALSE(platform::module_path_of(nullptr));
}

}  // namespace
