// The files of a database directory, shared by the server and the admin tools.
#pragma once

namespace velmora::graphd::tools {

inline constexpr const char* kStoreFile = "graph.db";  // the SQLite store
inline constexpr const char* kPidFile = "velmora-graphd.pid";
inline constexpr const char* kLogFile = "velmora-graphd.log";
inline constexpr const char* kImportDir = "import";  // where exports may write files

}  // namespace velmora::graphd::tools
