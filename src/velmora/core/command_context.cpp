#include "velmora/core/command_context.h"

#include <stdexcept>
#include <utility>

#include "platform/text.h"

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
std::string chosen_name(const WorkspaceUse& use, const cli::Args& args) {
  std::string name = args.texts.count(use.param) ? args.text(use.param) : std::string();
  if (!name.empty() || !use.or_current) return name;
  try {
    return current_workspace_name().value_or("");
  } catch (const WorkspaceConfigError&) {
    return "";
  }
}

}  // namespace

platform::cli::Entry acts_on(WorkspaceUse use, platform::cli::Entry entry) {
  entry.subject = std::move(use);
  return entry;
}

CommandContext::CommandContext(cli::Console& console, WorkspaceUse use, std::string name,
                               std::optional<fs::path> directory)
    : Context(console), use_(std::move(use)), name_(std::move(name)), directory_(std::move(directory)) {}

const fs::path& CommandContext::workspace_dir() const {
  if (directory_) return *directory_;
  if (use_.param.empty()) throw std::logic_error("the command has no workspace");
  if (name_.empty() && use_.or_current) throw cli::CommandError(use_.when_none, "", use_.none_status);
  throw not_found(use_, name_);
}

const Workspace& CommandContext::workspace() const {
  if (!workspace_)
    workspace_ = Workspace::at(workspace_dir(), [&out = console()](const std::string& line) { out.echo(line, true); });
  return *workspace_;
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

const config::Config& CommandContext::global() const {
  if (!global_) global_.emplace();
  return *global_;
}

CommandContext& command_context(platform::cli::Context& context) {
  auto* own = dynamic_cast<CommandContext*>(&context);
  if (own == nullptr) throw std::logic_error("the command was run without its command context");
  return *own;
}

std::unique_ptr<platform::cli::Context> build_command_context(const platform::cli::Entry& entry,
                                                              const platform::cli::Args& args, cli::Console& console) {
  if (!entry.subject.has_value()) return std::make_unique<CommandContext>(console, WorkspaceUse{}, "", std::nullopt);
  const auto* use = std::any_cast<WorkspaceUse>(&entry.subject);
  if (use == nullptr) throw std::logic_error("command '" + entry.name + "' declares a subject of an unknown kind");
  const std::string name = chosen_name(*use, args);
  if (name.empty() && use->or_current && !use->none_deferred)
    throw cli::CommandError(use->when_none, "", use->none_status);
  // Without a name: no workspace, told (when_none) at the command's first ask, or none needed.
  // An omitted name leaves the command as one that declares no workspace.
  if (use->may_omit && !args.given(use->param))
    return std::make_unique<CommandContext>(console, WorkspaceUse{}, "", std::nullopt);
  if (name.empty() && use->or_current) return std::make_unique<CommandContext>(console, *use, "", std::nullopt);
  auto context = std::make_unique<CommandContext>(console, *use, name, found_directory(*use, name));
  // An empty name could never be a workspace: it is refused like any other.
  if (!context->has_workspace() && !use->deferred) throw not_found(*use, name);
  return context;
}

}  // namespace velmora::core
