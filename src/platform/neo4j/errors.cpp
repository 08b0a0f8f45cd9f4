/*
 * Builds the text of server errors and maps status codes to exception classes, mostly by prefix.
 */
#include "platform/neo4j/errors.h"

namespace velmora::platform::neo4j {

Neo4jError::Neo4jError(std::string code, std::string message)
    : DriverError(code, message, "{code: " + code + "} {message: " + message + "}") {}

void throw_server_error(const std::string& code, const std::string& message) {
  auto starts = [&](std::string_view prefix) { return code.rfind(prefix, 0) == 0; };
  // These four codes also start with "Neo.ClientError.", so they must be tested before the
  // prefixes or they would surface as plain ClientError. A code that matches nothing becomes
  // Neo4jError.
  if (code == "Neo.ClientError.Security.Unauthorized" || code == "Neo.ClientError.Security.AuthenticationRateLimit" ||
      code == "Neo.ClientError.Security.CredentialsExpired" || code == "Neo.ClientError.Security.TokenExpired")
    throw AuthError(code, message);
  if (starts("Neo.ClientError.")) throw ClientError(code, message);
  if (starts("Neo.TransientError.")) throw TransientError(code, message);
  if (starts("Neo.DatabaseError.")) throw DatabaseError(code, message);
  throw Neo4jError(code, message);
}

}  // namespace velmora::platform::neo4j
