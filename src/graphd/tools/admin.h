// `velmora-graphd admin`: whole-database dump and load of a stopped database, as neo4j-admin
// offers them. A dump is a consistent copy of the database's store file; loading checks it
// before it replaces anything, and replaces the store in one rename.
#pragma once

#include <filesystem>
#include <iosfwd>

namespace velmora::graphd::tools {

struct LoadOptions {
  bool overwrite = false;  // replace a store that is there
  // Load a dump that carries no checksum (one from before checksums): nothing then shows that
  // its content is what was dumped.
  bool allow_unverified = false;
};

// Both return the exit status and write their errors to err. A load takes only a dump whose
// SQLite schema is exactly a store's (and its checksum table), and refuses it by the name of
// any other object.
int dump_database(const std::filesystem::path& data_dir, const std::filesystem::path& to, std::ostream& err);
int load_database(const std::filesystem::path& data_dir, const std::filesystem::path& from, const LoadOptions& options,
                  std::ostream& err);

}  // namespace velmora::graphd::tools
