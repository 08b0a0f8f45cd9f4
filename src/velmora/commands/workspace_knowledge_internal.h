// Helpers shared by the files of the workspace knowledge commands.
#pragma once

#include <filesystem>
#include <string>

namespace velmora::commands::workspace::detail {

// A file's size in MB with one decimal ("0.3"); "0.0" when it does not exist.
std::string megabytes(const std::filesystem::path& file);

}  // namespace velmora::commands::workspace::detail
