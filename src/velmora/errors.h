// The system's own family of errors. Each carries the message it was raised with, and its
// what() is that message alone.
#pragma once

#include <stdexcept>
#include <string>

namespace velmora {

// Base exception for Velmora
class VelmoraError : public std::runtime_error {
 public:
  explicit VelmoraError(const std::string& message = "") : std::runtime_error(message) {}
};

// Agent not found
class AgentNotFoundError : public VelmoraError {
 public:
  using VelmoraError::VelmoraError;
};

// Agent is invalid or corrupted
class InvalidAgentError : public VelmoraError {
 public:
  using VelmoraError::VelmoraError;
};

// Agent violates declared interface
class InterfaceViolationError : public VelmoraError {
 public:
  using VelmoraError::VelmoraError;
};

// Registry operation failed
class RegistryError : public VelmoraError {
 public:
  using VelmoraError::VelmoraError;
};

}  // namespace velmora
