// Errors raised by the platform layer. Each carries only its English message,
// which the default error display shows.
#pragma once

#include <stdexcept>
#include <string>

namespace platform {

class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& message) : std::runtime_error(message) {}
};

// A file that cannot be opened, read, created or written.
class FileError : public Exception {
 public:
  using Exception::Exception;
};

}  // namespace platform
