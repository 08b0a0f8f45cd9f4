// A command module that only the declared-tree tests load ("test/cli_probe"): its entries write
// what they were given where the test can read it.
#include <string>

#include "platform/cli.h"

namespace {
std::string seen;
}

extern "C" __attribute__((visibility("default"))) const char* velmora_test_cli_probe_seen() { return seen.c_str(); }

VELMORA_CLI_COMMAND(probe_echo) {
  seen = "name=" + args.text("name") + " db_type=" + args.text("db_type") +
         " lines=" + std::to_string(args.integer("lines")) + " force=" + (args.flag("force") ? "1" : "0") +
         " uri_given=" + (args.given("db_uri") ? "1" : "0") + " format=" + args.text("format");
}

VELMORA_ATTACH(probe_group) {
  CLI::App* group = velmora::platform::cli::add_group(parent, "probe", "Attached by its module");
  CLI::App* hello = velmora::platform::cli::add_command(*group, "hello", "Says hello");
  velmora::platform::cli::on_run(hello, [] { seen = "hello"; });
}

// A command for call_command: greets on standard output (in colour), warns on standard error,
// then does what --mode says: ask, fail, exit with 3, or end with a usage error.
VELMORA_CLI_COMMAND(probe_sibling) {
  namespace cli = velmora::platform::cli;
  cli::Console& out = context.console();
  out.echo(cli::style("hello " + args.text("name"), cli::Color::green));
  out.echo("warn", true);
  const std::string& mode = args.text("mode");
  if (mode == "ask") out.echo(out.confirm("Go on?", false) ? "went on" : "stayed");
  if (mode == "fail") throw cli::CommandError("broken");
  if (mode == "exit") throw cli::Exit{3};
  if (mode == "usage") throw cli::UsageError("bad use");
}
