#include "remote/HelloRefusals.hpp"

#include "model/LifecycleNote.hpp"

namespace {

std::string oneLine(std::string text) {
  for (char& c : text)
    if (c == '\n') c = ' ';
  return text;
}

}  // namespace

bool HelloRefusals::isNew(const std::string& uid, const std::string& ip, const std::string& message) {
  const std::string key = uid + " " + ip;
  if (auto it = lastSaid_.find(key); it != lastSaid_.end() && it->second == message) return false;
  // Only refusals fill it; past the limit it starts afresh (a refusal is then said once more).
  if (lastSaid_.size() >= 256) lastSaid_.clear();
  lastSaid_[key] = message;
  return true;
}

void HelloRefusals::countKeyed(const std::string& uid, const std::string& ip, const std::string& message) {
  std::lock_guard<std::mutex> lock(keyedMutex_);
  ++keyedUnsaid_;
  const auto now = std::chrono::steady_clock::now();
  if (keyedSaid_ && now - lastKeyedLine_ < std::chrono::minutes(1)) return;
  LifecycleNote::write("hello/keyed: " + std::to_string(keyedUnsaid_) + (keyedUnsaid_ == 1 ? " hello" : " hellos") +
                       " refused" + (keyedSaid_ ? " in the last minute or more" : "") + " (the last for " +
                       oneLine(uid) + " from " + ip + ": " + oneLine(message) + ")");
  keyedSaid_ = true;
  lastKeyedLine_ = now;
  keyedUnsaid_ = 0;
}
