#include "graphd/server/credentials.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace velmora::graphd::server {

Credentials load_credentials(const std::optional<std::filesystem::path>& auth_file) {
  Credentials c;
  const char* user = std::getenv("VELMORA_GRAPHD_USER");
  c.user = user && *user ? user : "neo4j";
  if (auth_file) {
    struct stat st {};
    if (::stat(auth_file->c_str(), &st) != 0) throw CredentialsError("Auth file not found: " + auth_file->string());
    if ((st.st_mode & 077) != 0)
      throw CredentialsError("Auth file " + auth_file->string() + " is readable by others; restrict it with chmod 600");
    std::ifstream in(*auth_file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (!in) throw CredentialsError("Cannot read auth file " + auth_file->string());
    std::string password = text.str();
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
    c.password = std::move(password);
  } else {
    const char* password = std::getenv("VELMORA_GRAPHD_PASSWORD");
    if (password) c.password = password;
  }
  if (c.password.empty()) throw CredentialsError("No password set: give VELMORA_GRAPHD_PASSWORD or --auth-file");
  return c;
}

}  // namespace velmora::graphd::server
