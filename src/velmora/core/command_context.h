// The context a command runs in, made once by the command boundary before its handler runs: the
// workspace it acts on (as its declaration in the command table says), the global configuration
// and the container runtime. A handler takes what it needs from here and turns no name into a path
// of its own.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/cli.h"
#include "velmora/config.h"
#include "velmora/core/workspace.h"
#include "velmora/utils/container_runtime.h"

#pragma GCC visibility push(default)

namespace velmora::core {

// What a command declares, in the command table, of the workspace it acts on.
struct WorkspaceUse {
  // The parameter that names the workspace, by its key ("ws", "workspace_name").
  std::string param = {};
  // An empty or absent name means the current workspace; when none is set either, the command
  // ends with `when_none` (status none_status): before it runs, or, when `none_deferred`, at its
  // first ask for the workspace, for a command that says something else first.
  bool or_current = false;
  std::string when_none = {};
  int none_status = 0;
  bool none_deferred = false;
  // An absent name means no workspace: the command acts on all of them, or on none. (An empty
  // one given names none, and is not found.)
  bool may_omit = false;
  // A name that names no workspace directory (or could never be one) ends the command with
  // workspace_not_found_message, `then` and `status`: before it runs, or, when `deferred`, at its
  // first ask for the workspace, for a command that refuses other things first. A command with
  // words of its own for a missing workspace asks has_workspace() first. "{name}" in `then`
  // stands for the name given.
  bool deferred = false;
  std::string then = {};
  int status = 0;
  // What else a found workspace must be: a directory holding its velmora.yaml (`configured`), and
  // a directory itself rather than a link to one (`own_directory`, for a command that deletes it:
  // a link would lead the deletion outside the workspaces directory). Otherwise it is not found.
  bool configured = false;
  bool own_directory = false;
};

// The entry with the declaration the boundary reads.
platform::cli::Entry acts_on(WorkspaceUse use, platform::cli::Entry entry);

class CommandContext : public platform::cli::Context {
 public:
  // The workspace `name` names as `use` declares it: in `directory`, or none when not found.
  CommandContext(platform::cli::Console& console, WorkspaceUse use, std::string name,
                 std::optional<std::filesystem::path> directory);

  // Whether the command was given a workspace that exists. False for a command that declares
  // none, for an omitted name, and for a deferred name that names no workspace.
  bool has_workspace() const { return directory_.has_value(); }
  // The name the command was given, or the current workspace's; empty when none was.
  const std::string& workspace_name() const { return name_; }
  // The workspace's directory. When there is none: the declared not-found line (a CommandError),
  // or std::logic_error for a command that declared no workspace or omitted its name.
  const std::filesystem::path& workspace_dir() const;
  // The workspace handle, its velmora.yaml read on the first ask and kept. Throws what
  // Workspace::at throws (a missing or unreadable file), which each command words its own way,
  // and what workspace_dir() throws when there is no workspace.
  const Workspace& workspace() const;
  // The handle for a command that cannot go on without its velmora.yaml: a missing file ends the
  // command with `missing`, one that cannot be read with the reader's error, both as a
  // CommandError of `status`.
  const Workspace& configured_workspace(const std::string& missing, int status = 0) const;
  // The runtime the workspace records, read even when its velmora.yaml cannot be (then the
  // machine's), and where its intents reach the workspace's database without a login: for the
  // commands that must reach a database whose configuration is damaged (its status, a stop).
  utils::ContainerRuntime& workspace_runtime() const { return core::workspace_runtime(workspace_dir()); }
  utils::DatabaseTarget database_target() const { return core::database_target(workspace_dir()); }

  // The global configuration, read on the first ask and kept: what the command began with. A
  // command that writes it (starting the global services does) reads it again afterwards.
  const config::Config& global() const;
  // The machine's container runtime (the one the boundary was handed, in tests).
  utils::ContainerRuntime& runtime() const { return utils::runtime(); }

 private:
  WorkspaceUse use_;
  std::string name_;
  std::optional<std::filesystem::path> directory_;
  mutable std::optional<Workspace> workspace_;
  mutable std::optional<config::Config> global_;
};

// The CommandContext a handler was handed. std::logic_error for a context of another kind (a
// tree whose boundary builds none).
CommandContext& command_context(platform::cli::Context& context);

// The boundary's context builder (platform::cli::set_context_builder): resolves the workspace the
// entry declares, throwing the no-workspace or not-found line as a CommandError when the
// declaration says so.
std::unique_ptr<platform::cli::Context> build_command_context(const platform::cli::Entry& entry,
                                                              const platform::cli::Args& args,
                                                              platform::cli::Console& console);

}  // namespace velmora::core

// Declares the handler of a command, typed on the context the boundary built for it: the module
// symbol the command table names, which hands the handler that context.
#define VELMORA_COMMAND(name)                                                                            \
  static void velmora_handler_##name(const ::velmora::platform::cli::Args& args,                         \
                                     ::velmora::core::CommandContext& context);                          \
  VELMORA_CLI_COMMAND(name) { velmora_handler_##name(args, ::velmora::core::command_context(context)); } \
  static void velmora_handler_##name([[maybe_unused]] const ::velmora::platform::cli::Args& args,        \
                                     [[maybe_unused]] ::velmora::core::CommandContext& context)

#pragma GCC visibility pop
