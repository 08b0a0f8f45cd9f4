// The context a command runs in, made once by the command boundary before its handler runs: the
// workspace it acts on (as its declaration in the command table says), and what the invocation's
// commands share, the global configuration and the container runtimes. A handler takes what it
// needs from here, turns no name into a path and picks no runtime of its own.
#pragma once

#include <filesystem>
#include <list>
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

// What every command of one invocation shares, made by the command boundary and handed to each
// context it builds, a command's called by another included: the container runtimes and the
// global configuration, read once.
class Invocation {
 public:
  // The machine's runtimes, the setting read from the global configuration when first asked.
  Invocation();
  // `only` for every runtime name (a test's, which records what the commands ask of it).
  explicit Invocation(utils::ContainerRuntime& only);
  Invocation(const Invocation&) = delete;
  Invocation& operator=(const Invocation&) = delete;

  // The global configuration, read on the first ask and kept. WorkspaceConfigError, naming the
  // file, when it cannot be read or is not YAML.
  const config::Config& global();
  // For a command that wrote the file (starting the global services may): the next ask of
  // global() reads it again. What earlier asks returned stays valid, as it was.
  void global_written() { stale_ = true; }
  utils::Runtimes& runtimes() { return *runtimes_; }

 private:
  std::list<config::Config> reads_;  // the newest last: a reference handed out stays valid
  bool stale_ = true;
  std::unique_ptr<utils::Runtimes> runtimes_;
};

class CommandContext : public platform::cli::Context {
 public:
  // The workspace `name` names as `use` declares it: in `directory`, or none when not found.
  CommandContext(platform::cli::Console& console, std::shared_ptr<Invocation> invocation, WorkspaceUse use,
                 std::string name, std::optional<std::filesystem::path> directory);

  // Whether the command was given a workspace that exists. False for a command that declares
  // none, for an omitted name, and for a deferred name that names no workspace.
  bool has_workspace() const { return directory_.has_value(); }
  // The name the command was given, or the current workspace's; empty when none was.
  const std::string& workspace_name() const { return name_; }
  // The workspace's directory. When there is none: the declared not-found line (a CommandError),
  // or std::logic_error for a command that declared no workspace or omitted its name.
  const std::filesystem::path& workspace_dir() const;
  // The workspace handle, its velmora.yaml read on the first ask and kept, on the invocation's
  // configuration and runtimes. Throws what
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
  utils::ContainerRuntime& workspace_runtime() const;
  utils::DatabaseTarget database_target() const;

  // The invocation's global configuration, read once for all its commands. A command that writes
  // it (starting the global services does) says so with global_written(), and the next ask reads
  // it again.
  const config::Config& global() const { return invocation_->global(); }
  void global_written() const { invocation_->global_written(); }
  // The machine's container runtime (the one the boundary was handed, in tests), and the
  // invocation's runtimes for a workspace found by name.
  utils::ContainerRuntime& runtime() const { return runtimes().machine(); }
  utils::Runtimes& runtimes() const { return invocation_->runtimes(); }
  const std::shared_ptr<Invocation>& invocation() const { return invocation_; }

 private:
  std::shared_ptr<Invocation> invocation_;
  WorkspaceUse use_;
  std::string name_;
  std::optional<std::filesystem::path> directory_;
  mutable std::optional<Workspace> workspace_;
};

// The CommandContext a handler was handed. std::logic_error for a context of another kind (a
// tree whose boundary builds none).
CommandContext& command_context(platform::cli::Context& context);

// The boundary's context builder (platform::cli::set_context_builder, a closure over the
// invocation): resolves the workspace the entry declares, throwing the no-workspace or not-found
// line as a CommandError when the declaration says so.
std::unique_ptr<platform::cli::Context> build_command_context(const platform::cli::Entry& entry,
                                                              const platform::cli::Args& args,
                                                              platform::cli::Console& console,
                                                              const std::shared_ptr<Invocation>& invocation);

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
