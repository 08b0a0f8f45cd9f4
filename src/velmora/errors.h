// The system's own family of errors, on the code base's one root (platform/error.h). Each carries
// the message it was raised with (what() is that message alone) and its kind.
#pragma once

#include <string>

#include "platform/error.h"

namespace velmora {

// Base exception for Velmora
class VelmoraError : public platform::Error {
 public:
  explicit VelmoraError(const std::string& message = "", platform::ErrorKind kind = platform::ErrorKind::general)
      : platform::Error(kind, message) {}
};

// Agent not found
class AgentNotFoundError : public VelmoraError {
 public:
  explicit AgentNotFoundError(const std::string& message = "")
      : VelmoraError(message, platform::ErrorKind::not_found) {}
};

// Agent is invalid or corrupted
class InvalidAgentError : public VelmoraError {
 public:
  explicit InvalidAgentError(const std::string& message = "")
      : VelmoraError(message, platform::ErrorKind::invalid_input) {}
};

// Agent violates declared interface
class InterfaceViolationError : public VelmoraError {
 public:
  explicit InterfaceViolationError(const std::string& message = "")
      : VelmoraError(message, platform::ErrorKind::invalid_input) {}
};

// Registry operation failed
class RegistryError : public VelmoraError {
 public:
  using VelmoraError::VelmoraError;
};

}  // namespace velmora
