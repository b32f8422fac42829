#pragma once
// NamedException: an exception that carries a name and a reason of its own, so that the crash
// report of an uncaught one reads "uncaught exception <name>" with the reason as its detail.
#include <stdexcept>
#include <string>

class NamedException : public std::runtime_error {
 public:
  NamedException(std::string name, const std::string& reason)
      : std::runtime_error(reason), name_(std::move(name)) {}
  const std::string& name() const { return name_; }
  std::string reason() const { return what(); }

 private:
  std::string name_;
};
