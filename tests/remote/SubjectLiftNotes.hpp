#pragma once
// Collects the lines SubjectLift writes to the lifecycle log while it lives (a test process
// writes no log file), and gives the sink back when it goes.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "remote/SubjectLift.hpp"

class SubjectLiftNotes {
 public:
  SubjectLiftNotes() {
    SubjectLift::setNoteSinkForTesting([this](std::string_view text) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.emplace_back(text);
    });
  }
  ~SubjectLiftNotes() { SubjectLift::setNoteSinkForTesting({}); }
  SubjectLiftNotes(const SubjectLiftNotes&) = delete;
  SubjectLiftNotes& operator=(const SubjectLiftNotes&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};
