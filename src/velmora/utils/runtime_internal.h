// What the runtime's own files share (container_runtime.cpp defines them); no other module
// includes this.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/process.h"
#include "velmora/utils/container_runtime.h"

namespace velmora::utils::detail {

RuntimeResult from_process(const platform::process::ProcessResult& r);
// A failed step with `err` on its standard error (a line feed added), exit status `code`.
RuntimeResult failure(std::string err, int code = 1);
RuntimeResult success(std::string out = "");

// This process's environment with `secrets` set in it, for a tool that reads them there.
std::map<std::string, std::string> environment_with(const std::map<std::string, std::string>& secrets);

// The login of the database shell as the shell reads it: NEO4J_USERNAME / NEO4J_PASSWORD.
std::map<std::string, std::string> shell_login_env(const DatabaseLogin& login);

// The words of a text, split at white space.
std::vector<std::string> split_words(const std::string& text);
std::string trimmed(std::string s);

// The database image's import directory, where the export statement writes its script, and the
// script's name there. The local runtime keeps that directory as <data directory>/import.
inline constexpr const char* kImportDir = "/var/lib/neo4j/import";
inline constexpr const char* kExportFileName = "export.cypher";

// The apoc.export.cypher.all statement that writes the Cypher dump into the database's import
// directory, in UNWIND batches of 20 rows when `optimized`.
std::string export_statement(bool optimized);

// "<step> failed: <what the tool said>" for a failed step of a store dump or load.
std::string step_error(const std::string& step, const RuntimeResult& r);

// Moves `part` to `target`; false (and `part` gone) when it cannot.
bool settle(const std::filesystem::path& part, const std::filesystem::path& target);

// A file written beside `target` (<target>.part) by `write`, then renamed onto it, so that an
// interrupted write never stands under its name: the step_error of `step` when `write` fails or
// leaves no file, or nullopt.
std::optional<std::string> write_beside(const std::filesystem::path& target, const std::string& step,
                                        const std::function<RuntimeResult(const std::filesystem::path& part)>& write);

std::unique_ptr<ContainerRuntime> make_local_runtime();

}  // namespace velmora::utils::detail
