// Creates the product home and the directories that commands working in it expect.
#pragma once

namespace velmora::utils {

// Creates VELMORA_HOME (mode 0700), WORKSPACES_DIR, AGENTS_DIR and CACHE_DIR, in that order,
// each without parents. An existing directory is fine; anything else in its place, a missing
// parent or a lack of permission throws std::filesystem::filesystem_error, and the directories
// made by earlier steps stay.
void ensure_directories();

}  // namespace velmora::utils
