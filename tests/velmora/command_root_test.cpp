// The real `velmora` program in a temporary HOME.
#include <fstream>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/build_paths.h"
#include "support/velmora_cli.h"
#include "support/temp_home.h"
#include "velmora/version.h"

namespace velmora {
namespace {

using test::CliRun;
using test::velmora_run;

TEST(CommandRoot, VersionPrintsProgramAndVersion) {
  test::TempHome home;
  auto r = velmora_run({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string("velmora, version ") + VERSION + "\n");
}

TEST(CommandRoot, VersionAndHelpIgnoreABrokenConfiguration) {
  test::TempHome home;
  std::filesystem::create_directories(home / ".velmora");
  std::ofstream(home / ".velmora" / "config.yaml") << "- not\n- a mapping\n";
  EXPECT_EQ(velmora_run({"--version"}).status, 0);
  auto help = velmora_run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: velmora [OPTIONS] COMMAND [ARGS]..."), std::string::npos);
  EXPECT_NE(help.out.find("Velmora - AI Research Agent Infrastructure"), std::string::npos);
  EXPECT_NE(help.out.find("--version"), std::string::npos);
}

TEST(CommandRoot, UnknownCommandIsAUsageError) {
  test::TempHome home;
  auto r = velmora_run({"no-such-command"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("Error: No such command 'no-such-command'."), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Try 'velmora --help' for help."), std::string::npos);
  EXPECT_TRUE(r.out.empty());
}

TEST(CommandRoot, UnknownOptionIsAUsageError) {
  test::TempHome home;
  auto r = velmora_run({"--bogus"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("Error: No such option: --bogus"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace velmora
