// The vector index of a workspace: the embeddings of the statements stored so far, one
// collection per node type, searched by cosine similarity. It lives in the workspace's
// ".chromadb" directory as one SQLite file; nothing is opened before the first operation.
//
// add, query_similar, delete_ and count never throw: failures are logged and answered with
// false, an empty list or 0. reset lets a failure to open the index through.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/json.h"

struct sqlite3;

namespace velmora::sdk::dedup {

using Json = velmora::Json;

// The collection a node type is stored in: "finding"/"findings" -> "findings", and likewise for
// hypotheses and challenges; any other node type is its own collection name.
std::string collection_name(const std::string& node_type);

class VectorIndex {
 public:
  explicit VectorIndex(std::filesystem::path workspace_path);
  ~VectorIndex();
  VectorIndex(const VectorIndex&) = delete;
  VectorIndex& operator=(const VectorIndex&) = delete;

  bool add(const std::string& node_type, const std::string& node_id, const std::string& statement,
           const std::vector<float>& embedding, const std::optional<std::string>& investigation_id = std::nullopt,
           const std::optional<Json>& metadata = std::nullopt);

  // Records {"id", "statement", "similarity" (rounded to 4 places), "metadata"} of at most `limit`
  // nearest records of the node type whose similarity reaches `threshold`, most similar first;
  // restricted to the investigation when one is given.
  std::vector<Json> query_similar(const std::string& node_type, const std::vector<float>& embedding,
                                  double threshold = 0.85, int limit = 10,
                                  const std::optional<std::string>& investigation_id = std::nullopt);

  bool delete_(const std::string& node_type, const std::string& node_id);
  int count(const std::string& node_type);
  // Drops one collection (a failure is ignored), or the three collections of findings,
  // hypotheses and challenges.
  void reset(const std::optional<std::string>& node_type = std::nullopt);

  const std::filesystem::path workspace_path;
  const std::filesystem::path chromadb_path;

  // The database, opened on the first call.
  sqlite3* _get_client();
  // The collection's name, created on first use.
  const std::string& _get_collection(const std::string& node_type);

 private:
  sqlite3* _client = nullptr;
  std::map<std::string, bool> _collections;
};

}  // namespace velmora::sdk::dedup
