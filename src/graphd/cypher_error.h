// The one exception the engine throws at its callers: a Neo4j status code and a message.
#pragma once

#include <stdexcept>
#include <string>

#include "platform/error.h"

namespace velmora::graphd {

class CypherError : public platform::Error {
 public:
  CypherError(std::string code, const std::string& message)
      : platform::Error(platform::ErrorKind::database, message), code_(std::move(code)) {}
  // e.g. "Neo.ClientError.Statement.SyntaxError"
  const std::string& code() const { return code_; }

 private:
  std::string code_;
};

namespace codes {
inline constexpr const char* kSyntaxError = "Neo.ClientError.Statement.SyntaxError";
inline constexpr const char* kSemanticError = "Neo.ClientError.Statement.SemanticError";
inline constexpr const char* kParameterMissing = "Neo.ClientError.Statement.ParameterMissing";
inline constexpr const char* kTypeError = "Neo.ClientError.Statement.TypeError";
inline constexpr const char* kArgumentError = "Neo.ClientError.Statement.ArgumentError";
inline constexpr const char* kArithmeticError = "Neo.ClientError.Statement.ArithmeticError";
inline constexpr const char* kEntityNotFound = "Neo.ClientError.Statement.EntityNotFound";
inline constexpr const char* kNotSupported = "Neo.ClientError.Statement.RuntimeUnsupportedError";
inline constexpr const char* kConstraintValidation = "Neo.ClientError.Schema.ConstraintValidationFailed";
inline constexpr const char* kConstraintCreation = "Neo.ClientError.Schema.ConstraintCreationFailed";
inline constexpr const char* kEquivalentSchemaRule = "Neo.ClientError.Schema.EquivalentSchemaRuleAlreadyExists";
inline constexpr const char* kSchemaRuleExists = "Neo.ClientError.Schema.IndexAlreadyExists";
inline constexpr const char* kConstraintExists = "Neo.ClientError.Schema.ConstraintAlreadyExists";
inline constexpr const char* kIndexNotFound = "Neo.ClientError.Schema.IndexDropFailed";
inline constexpr const char* kConstraintNotFound = "Neo.ClientError.Schema.ConstraintDropFailed";
inline constexpr const char* kProcedureNotFound = "Neo.ClientError.Procedure.ProcedureNotFound";
inline constexpr const char* kProcedureCallFailed = "Neo.ClientError.Procedure.ProcedureCallFailed";
inline constexpr const char* kTransactionClosed = "Neo.ClientError.Transaction.TransactionNotFound";
inline constexpr const char* kLockTimeout = "Neo.TransientError.Transaction.LockAcquisitionTimeout";
// A statement ended while it ran: its transaction's time ran out, its client went away, or the
// server is shutting down; or it would hold more than the transaction's memory limit.
inline constexpr const char* kTransactionTimedOut = "Neo.ClientError.Transaction.TransactionTimedOut";
inline constexpr const char* kTerminated = "Neo.TransientError.Transaction.Terminated";
inline constexpr const char* kDatabaseUnavailable = "Neo.TransientError.General.DatabaseUnavailable";
inline constexpr const char* kMemoryPoolOutOfMemory = "Neo.TransientError.General.MemoryPoolOutOfMemoryError";
inline constexpr const char* kStorageError = "Neo.DatabaseError.General.UnknownError";
}  // namespace codes

}  // namespace velmora::graphd
