#include "platform/module_loader.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace ml = velmora::platform::module_loader;

namespace {

TEST(ModuleLoader, LoadsFromThePlatformLibraryDirectoryOnce) {
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(ml::module_dir()) / "libvelmora_platform.so"))
      << ml::module_dir();
  void* a = ml::load_module("test/probe");
  void* b = ml::load_module("test/probe");
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  auto* answer = ml::module_symbol<int()>("test/probe", "velmora_test_probe_answer");
  EXPECT_EQ(answer(), 42);
}

TEST(ModuleLoader, MissingModuleOrSymbolIsReportedWithHint) {
  try {
    ml::load_module("sdk/llm/not_built");
    FAIL() << "expected ModuleMissingError";
  } catch (const ml::ModuleMissingError& e) {
    const std::string what = e.what();
    EXPECT_EQ(e.module_path(), "sdk/llm/not_built");
    EXPECT_NE(what.find("sdk/llm/not_built"), std::string::npos) << what;
    EXPECT_NE(what.find("Hint: rebuild with scripts/setup"), std::string::npos) << what;
  }
  EXPECT_THROW(ml::module_symbol<int()>("test/probe", "no_such_symbol"), ml::ModuleSymbolError);
}

}  // namespace
