#pragma once
// A desktop that records what it is asked to do instead of starting any helper: "compose <to> |
// <subject> | <file name>", "open <url>", "reveal <file name>", "start <argv joined by spaces>". `composer` says whether a mail
// composer is available.
#include <filesystem>
#include <string>
#include <vector>

#include "platform/DesktopServices.hpp"

class RecordingDesktop : public DesktopServices {
 public:
  bool composer = true;
  std::vector<std::string> calls;

  bool canComposeMail(const std::filesystem::path& attachment) const override {
    return composer && std::filesystem::exists(attachment);
  }
  void composeMail(const std::string& to, const std::string& subject, const std::filesystem::path& file) override {
    calls.push_back("compose " + to + " | " + subject + " | " + file.filename().string());
  }
  void openURL(const std::string& url) override { calls.push_back("open " + url); }
  void revealFile(const std::filesystem::path& file) override { calls.push_back("reveal " + file.filename().string()); }
  void startProgram(const std::vector<std::string>& argv) override {
    std::string call = "start";
    for (const auto& arg : argv) call += " " + arg;
    calls.push_back(call);
  }
};
