#pragma once
// An error value beside a result: empty on success. Failures travel as values
// and are never thrown across a module boundary.
#include <string>
#include <utility>

namespace base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : set_(true), message_(std::move(message)) {}

  explicit operator bool() const { return set_; }
  const std::string& Message() const { return message_; }

 private:
  bool set_ = false;
  std::string message_;
};

}  // namespace base
