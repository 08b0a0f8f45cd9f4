// Installs an agent package as the main agent of a workspace: from the agent registry and the
// repository's GitHub archive (kept in the product home's cache for later installs of the same
// agent and branch), from a repository address given for testing, or from a local directory.
//
// Downloaded code is shown before it can run: the install prints the repository, the branch and
// the archive's SHA-256, and records the digest in the workspace's main_agent entry. Archives
// are unpacked only below their target folder; links, devices and paths that would leave the
// folder refuse the whole archive.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "velmora/core/command_context.h"

namespace CLI {
class App;
}

#pragma GCC visibility push(default)

namespace velmora::commands::install {

// The `install` command object: `install AGENT_NAME` with --branch/-b, --workspace/-w, --key/-k
// and the hidden --test-url, whose action is install(). It is added to `parent` and returned; no
// group of the program attaches it (users reach the install through `velmora agent install`).
CLI::App* install_command(CLI::App& parent);

// The workspace an install goes to, as both of its commands declare it: the one named by the
// value under "ws", else (an empty or absent name) the current one.
inline core::WorkspaceUse target_workspace() {
  return {.param = "ws",
          .or_current = true,
          .when_none = "No workspace set. Use 'velmora use <workspace>' or specify --workspace"};
}

// The install itself, into the context's workspace. agent_name is a registry name
// ("velmora/orvane") or a local directory ("./my-agent", "/abs/path", "~/agent"); an empty
// branch, key or test_url counts as none. Its refusals are thrown as cli::CommandError with
// status 0: the install reports them and ends normally.
void install(const core::CommandContext& ctx, const std::string& agent_name, const std::optional<std::string>& branch,
             const std::optional<std::string>& key, const std::optional<std::string>& test_url);

// The zip archive of owner/repo at version (branch, tag or commit): through the GitHub API with
// the token of key auth_key (or the current key) when is_private, else from GitHub's public
// archive address, GitHub's addresses from `global`. Prints its progress on `console`; a failure is
// thrown as cli::CommandError with status 0.
std::string download_github_archive(platform::cli::Console& console, const config::Config& global,
                                    const std::string& owner, const std::string& repo, const std::string& version,
                                    bool is_private = false, const std::optional<std::string>& auth_key = std::nullopt);

// The base addresses the archives come from, without a trailing "/": the environment variable
// (VELMORA_GITHUB_API_URL, VELMORA_GITHUB_URL), then the global configuration's key
// (github_api_url, github_url), then the public GitHub hosts.
std::string github_api_url(const config::Config& global);
std::string github_web_url(const config::Config& global);

}  // namespace velmora::commands::install

#pragma GCC visibility pop
