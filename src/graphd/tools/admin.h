// `velmora-graphd admin`: whole-database dump and load of a stopped database, as neo4j-admin
// offers them. A dump is a consistent copy of the database's store file; loading checks it
// before it replaces anything, and replaces the store in one rename.
#pragma once

#include <filesystem>
#include <iosfwd>

namespace velmora::graphd::tools {

// Both return the exit status and write their errors to err.
int dump_database(const std::filesystem::path& data_dir, const std::filesystem::path& to, std::ostream& err);
int load_database(const std::filesystem::path& data_dir, const std::filesystem::path& from, bool overwrite,
                  std::ostream& err);

}  // namespace velmora::graphd::tools
