// The errors the driver raises. Their type_name() is the name callers test for
// ("ServiceUnavailable", "AuthError", "ClientError", ...), and what() reads as the server's
// failure does: "{code: Neo.ClientError...} {message: ...}".
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace velmora::platform::neo4j {

class DriverError : public platform::Error {
 public:
  DriverError(std::string code, std::string message, const std::string& what)
      : platform::Error(platform::ErrorKind::database, what), code_(std::move(code)), message_(std::move(message)) {}
  explicit DriverError(std::string message)
      : platform::Error(platform::ErrorKind::database, message), message_(std::move(message)) {}

  // The server's status code; empty for errors the driver itself detects.
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  virtual std::string_view type_name() const { return "DriverError"; }

 private:
  std::string code_;
  std::string message_;
};

// No connection could be made, or the one in use broke.
class ServiceUnavailable : public DriverError {
 public:
  using DriverError::DriverError;
  std::string_view type_name() const override { return "ServiceUnavailable"; }
};

// An encrypted connection could not be made: the server's certificate was refused, its host
// name did not match, or the TLS handshake failed. The driver never falls back to plain text.
class SecurityError : public DriverError {
 public:
  using DriverError::DriverError;
  std::string_view type_name() const override { return "SecurityError"; }
};

// A session or transaction used after it was closed, or a session used while a transaction
// of its own is open.
class TransactionError : public DriverError {
 public:
  using DriverError::DriverError;
  std::string_view type_name() const override { return "TransactionError"; }
};

// A FAILURE sent by the server.
class Neo4jError : public DriverError {
 public:
  Neo4jError(std::string code, std::string message);
  std::string_view type_name() const override { return "Neo4jError"; }
};

class ClientError : public Neo4jError {
 public:
  using Neo4jError::Neo4jError;
  std::string_view type_name() const override { return "ClientError"; }
};

class AuthError : public ClientError {
 public:
  using ClientError::ClientError;
  std::string_view type_name() const override { return "AuthError"; }
};

class TransientError : public Neo4jError {
 public:
  using Neo4jError::Neo4jError;
  std::string_view type_name() const override { return "TransientError"; }
};

class DatabaseError : public Neo4jError {
 public:
  using Neo4jError::Neo4jError;
  std::string_view type_name() const override { return "DatabaseError"; }
};

// Throws the error class that a server status code belongs to.
[[noreturn]] void throw_server_error(const std::string& code, const std::string& message);

}  // namespace velmora::platform::neo4j
