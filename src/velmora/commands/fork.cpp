#include "velmora/commands/fork.h"

#include <filesystem>
#include <memory>
#include <set>

#include "platform/cli.h"
#include "platform/fs.h"
#include "platform/json.h"
#include "platform/yaml.h"
#include "velmora/constants.h"
#include "velmora/core/agent_host.h"
#include "velmora/errors.h"
#include "velmora/core/command_context.h"

namespace velmora::commands::fork {

namespace cli = platform::cli;
namespace fs = std::filesystem;

namespace {

std::string directory_name(std::string name) {
  for (char& c : name)
    if (c == '/') c = '_';
  return name;
}

// Copies the tree at `from` into the new directory `to`: directories and files with their
// permission bits and modification times, a symbolic link as a copy of what it points to.
// `chain` holds the directories being copied above this one, so a link back up ends the copy
// with an error instead of recursing for ever.
void copy_tree(const fs::path& from, const fs::path& to, std::set<fs::path>& chain) {
  const fs::path real = fs::canonical(from);
  if (!chain.insert(real).second) throw std::runtime_error("symbolic link loop at " + from.string());
  fs::create_directory(to, from);
  for (const auto& entry : fs::directory_iterator(from)) {
    const fs::path target = to / entry.path().filename();
    if (fs::is_directory(entry.path())) {
      copy_tree(entry.path(), target, chain);
    } else {
      fs::copy_file(entry.path(), target);
      fs::last_write_time(target, fs::last_write_time(entry.path()));
    }
  }
  fs::last_write_time(to, fs::last_write_time(from));
  chain.erase(real);
}

}  // namespace

void fork(cli::Console& console, const std::string& source_agent, const std::string& name, bool empty) {
  try {
    core::Agent source(source_agent);
    if (!fs::exists(source.path())) throw AgentNotFoundError("Source agent " + source_agent + " not found");
    const fs::path target = constants::AGENTS_DIR() / directory_name(name);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(target, ec))) throw cli::CommandError("Agent " + name + " already exists", "", 0);
    fs::create_directories(target.parent_path());
    std::set<fs::path> chain;
    copy_tree(source.path(), target, chain);

    const fs::path manifest = target / "agent.yaml";
    Json doc = platform::yaml::load_file(manifest);
    if (!doc.is_object()) throw std::runtime_error(manifest.string() + " does not hold a mapping");
    doc["name"] = name;
    doc["forked_from"] = source_agent;
    // Written whole in place of the copy, keeping the copy's permission bits.
    const auto mode = static_cast<mode_t>(fs::status(manifest).permissions() & fs::perms::mask);
    platform::fs::write_file_atomic(manifest, platform::yaml::dump(doc), mode);
    console.echo("✓ Forked " + source_agent + " to " + name);
    if (empty) console.echo("  Note: --empty flag not yet implemented");
  } catch (const cli::CommandError&) {
    throw;
  } catch (const std::exception& e) {
    // Its refusals end the command normally, with status 0.
    throw cli::CommandError(std::string("Failed to fork agent: ") + e.what(), "", 0);
  }
}

CLI::App* fork_command(CLI::App& parent) {
  struct Options {
    std::string source_agent, name;
    bool empty = false;
  };
  auto options = std::make_shared<Options>();
  CLI::App* command = cli::add_command(parent, "fork", "Fork an existing agent");
  command->add_option("source_agent", options->source_agent)->required()->type_name("SOURCE_AGENT");
  command->add_option("--name", options->name, "Name for the forked agent")->required();
  command->add_flag("--empty", options->empty, "Create empty fork without knowledge");
  cli::on_run(command, [options] { fork(cli::tree_console(), options->source_agent, options->name, options->empty); });
  return command;
}

}  // namespace velmora::commands::fork

VELMORA_COMMAND(fork) {
  velmora::commands::fork::fork(context.console(), args.text("source_agent"), args.text("name"), args.flag("empty"));
}
