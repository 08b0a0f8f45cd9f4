// The `standards` command group: list, show, create, edit, validate and install. Each command is
// a thin front of the process's standards registry; it formats what the registry and the
// standards give. Errors are printed on standard error and the command still ends with status 0.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "velmora/core/command_context.h"
#include "velmora/standards/base.h"

namespace velmora::commands::standards {

// The handlers, as the command table's entries call them once the parser has checked the
// arguments (the table in command_core declares the names, help texts and options). Each prints
// on its context's console and builds the process's registry on its context's configuration.
void list_standards(const core::CommandContext& ctx, const std::string& type);  // "all", "builtin" or "community"
void show_standard(const core::CommandContext& ctx, const std::string& standard_id,
                   const std::string& format);  // "text", "yaml", "docs"
void create_standard(const core::CommandContext& ctx, const std::string& standard_id, const std::string& description,
                     const std::optional<std::string>& labels, const std::optional<std::string>& relationships,
                     const std::optional<std::string>& extends);
void edit_standard(const core::CommandContext& ctx, const std::string& standard_id);
// Acts on the context's workspace.
void validate_against_standard(const core::CommandContext& ctx, const std::optional<std::string>& standard_id);
void install_standard(const core::CommandContext& ctx, const std::string& standard_id, const std::string& registry);

// The option texts of `create` as lists: labels split at "," and stripped (empty pieces kept);
// relationships "From-TYPE->To" as mappings of type, from and to, anything else as its text.
std::vector<std::string> parse_labels(const std::optional<std::string>& labels);
std::vector<velmora::standards::RelationshipEntry> parse_relationships(const std::optional<std::string>& relationships);

}  // namespace velmora::commands::standards
