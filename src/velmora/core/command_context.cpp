#include "velmora/core/command_context.h"

#include <stdexcept>
#include <utility>

#include "platform/text.h"
#include "velmora/constants.h"

namespace velmora::core {

namespace fs = std::filesystem;
namespace cli = platform::cli;

namespace {

cli::CommandError not_found(const WorkspaceUse& use, const std::string& name) {
  return cli::CommandError(workspace_not_found_message(name), platform::text::replace_all(use.then, "{name}", name),
                           use.status);
}

// The workspace's directory when the name finds one that is all the declaration asks.
std::optional<fs::path> found_directory(const WorkspaceUse& use, const std::string& name) {
  std::optional<fs::path> dir = find_workspace(name);
  std::error_code ec;
  if (dir && use.configured && !fs::is_regular_file(workspace_config_file(*dir), ec)) return std::nullopt;
  if (dir && use.own_directory && fs::symlink_status(*dir, ec).type() != fs::file_type::directory) return std::nullopt;
  return dir;
}

// The name the command was given, else (when the declaration allows it) the current workspace's.
// A global configuration that cannot be read names no current workspace: the root has already
// refused to run any command on one.
std::string chosen_name(const WorkspaceUse& use, const cli::Args& args, Invocation& invocation) {
  std::string name = args.texts.count(use.param) ? args.text(use.param) : std::string();
  if (!name.empty() || !use.or_current) return name;
  try {
    return current_workspace_name(invocation.global()).value_or("");
  } catch (const WorkspaceConfigError&) {
    return "";
  }
}

}  // namespace

platform::cli::Entry acts_on(WorkspaceUse use, platform::cli::Entry entry) {
  entry.subject = std::move(use);
  return entry;
}

Invocation::Invocation()
    : runtimes_(std::make_unique<utils::MachineRuntimes>([this] { return utils::configured_runtime(global()); })) {}

Invocation::Invocation(utils::ContainerRuntime& only) : runtimes_(std::make_unique<utils::SingleRuntime>(only)) {}

const config::Config& Invocation::global() {
  if (stale_) {
    try {
      reads_.emplace_back();
    } catch (const std::exception& e) {
      throw WorkspaceConfigError("Cannot read the global configuration " + constants::CONFIG_FILE().string() + ": " +
                                 e.what());
    }
    stale_ = false;
  }
  return reads_.back();
}

CommandContext::CommandContext(cli::Console& console, std::shared_ptr<Invocation> invocation, WorkspaceUse use,
                               std::string name, std::optional<fs::path> directory)
    : Context(console),
      invocation_(std::move(invocation)),
      use_(std::move(use)),
      name_(std::move(name)),
      directory_(std::move(directory)) {}

const fs::path& CommandContext::workspace_dir() const {
  if (directory_) return *directory_;
  if (use_.param.empty()) throw std::logic_error("the command has no workspace");
  if (name_.empty() && use_.or_current) throw cli::CommandError(use_.when_none, "", use_.none_status);
  throw not_found(use_, name_);
}

const Workspace& CommandContext::workspace() const {
  if (!workspace_)
    workspace_ = Workspace::at(workspace_dir(), global(), runtimes(),
                               [&out = console()](const std::string& line) { out.echo(line, true); });
  return *workspace_;
}

utils::ContainerRuntime& CommandContext::workspace_runtime() const {
  const fs::path& dir = workspace_dir();
  // The handle's file read serves when it reads; a damaged one is read again for its runtime only.
  try {
    return workspace().runtime();
  } catch (const std::exception&) {
    return core::workspace_runtime(dir, runtimes());
  }
}

utils::DatabaseTarget CommandContext::database_target() const {
  return core::database_target(workspace_dir().filename().string(), workspace_runtime());
}

const Workspace& CommandContext::configured_workspace(const std::string& missing, int status) const {
  std::error_code ec;
  if (!fs::exists(workspace_config_file(workspace_dir()), ec)) throw cli::CommandError(missing, "", status);
  try {
    return workspace();
  } catch (const std::exception& e) {
    throw cli::CommandError(e.what(), "", status);
  }
}

CommandContext& command_context(platform::cli::Context& context) {
  auto* own = dynamic_cast<CommandContext*>(&context);
  if (own == nullptr) throw std::logic_error("the command was run without its command context");
  return *own;
}

std::unique_ptr<platform::cli::Context> build_command_context(const platform::cli::Entry& entry,
                                                              const platform::cli::Args& args, cli::Console& console,
                                                              const std::shared_ptr<Invocation>& invocation) {
  auto none = [&](WorkspaceUse use) {
    return std::make_unique<CommandContext>(console, invocation, std::move(use), "", std::nullopt);
  };
  if (!entry.subject.has_value()) return none({});
  const auto* use = std::any_cast<WorkspaceUse>(&entry.subject);
  if (use == nullptr) throw std::logic_error("command '" + entry.name + "' declares a subject of an unknown kind");
  const std::string name = chosen_name(*use, args, *invocation);
  if (name.empty() && use->or_current && !use->none_deferred)
    throw cli::CommandError(use->when_none, "", use->none_status);
  // Without a name: no workspace, told (when_none) at the command's first ask, or none needed.
  // An omitted name leaves the command as one that declares no workspace.
  if (use->may_omit && !args.given(use->param)) return none({});
  if (name.empty() && use->or_current) return none(*use);
  auto context = std::make_unique<CommandContext>(console, invocation, *use, name, found_directory(*use, name));
  // An empty name could never be a workspace: it is refused like any other.
  if (!context->has_workspace() && !use->deferred) throw not_found(*use, name);
  return context;
}

}  // namespace velmora::core
