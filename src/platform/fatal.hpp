// A broken internal invariant. The Python layer turns it into InternalError
// after printing the message on standard error.
#pragma once

#include <stdexcept>
#include <string>

namespace duvrel {

class Fatal : public std::runtime_error {
  public:
    explicit Fatal(const std::string& message) : std::runtime_error(message) {}
};

[[noreturn]] inline void fatal(const std::string& message) { throw Fatal(message); }

} // namespace duvrel
