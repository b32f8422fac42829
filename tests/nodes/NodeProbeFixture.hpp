#pragma once
// Shared set-up of the status-poller and path tests: a fresh in-memory settings domain, an
// empty probe registry and confirmation tables, a manual date source, a manual main loop that
// collects onChange calls, a name table in place of the system resolver, no interface-map key,
// and a scratch lifecycle log to read notes back from.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "model/LifecycleNote.hpp"
#include "nodes/list/NodeList.hpp"
#include "nodes/find/Probe.hpp"
#include "platform/NameResolver.hpp"
#include "platform/Paths.hpp"
#include "platform/RunLoop.hpp"
#include "platform/Settings.hpp"

class NodeProbeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    settings = Settings::inMemory();
    previousStandard = Settings::setStandard(settings);
    NetNode::resetHostsStore();
    NetNode::setHostsOverride(std::vector<NetNode::Entry>{});
    NetNodeProbe::resetForTesting();
    NetNodeProbe::setClock([this] { return clockNow(); });
    NetNodeProbe::setNetinfoKeyStateForTesting(NetNodeProbe::NetinfoKeyState::absent());
    NetNodeProbe::setNetinfoPortForTesting(std::nullopt);
    NameResolver::setLookup([this](const std::string& host) -> std::optional<uint32_t> {
      std::lock_guard<std::mutex> l(namesMutex);
      auto it = names.find(host);
      if (it == names.end()) return std::nullopt;
      return UdpAddress::parse(it->second, 0)->ipv4;
    });
    MainLoop::setMain(&loop);
    std::error_code ec;
    notesAtStart = std::filesystem::file_size(LifecycleNote::fileURL(), ec);
    if (ec) notesAtStart = 0;
  }

  void TearDown() override {
    NetNodeProbe::resetForTesting();
    NetNodeProbe::setClock(std::nullopt);
    NetNodeProbe::setNetinfoKeyStateForTesting(std::nullopt);
    NetNodeProbe::setNetinfoPortForTesting(std::nullopt);
    NameResolver::setLookup(std::nullopt);
    NetNode::setHostsOverride(std::nullopt);
    MainLoop::setMain(nullptr);
    Settings::setStandard(previousStandard);
  }

  NetNodeProbe::Date clockNow() const {
    return NetNodeProbe::Date(std::chrono::duration_cast<NetNodeProbe::Date::duration>(
        std::chrono::nanoseconds(clockNanos.load())));
  }
  void advance(double seconds) { clockNanos += int64_t(seconds * 1e9); }

  void listNode(const std::string& uid, const std::string& host, uint16_t port) {
    auto entries = NetNode::configuredNodes();
    entries.emplace_back(uid, host, uid, port);
    NetNode::setHostsOverride(entries);
  }
  void answerName(const std::string& host, const std::string& ip) {
    std::lock_guard<std::mutex> l(namesMutex);
    names[host] = ip;
  }
  void forgetName(const std::string& host) {
    std::lock_guard<std::mutex> l(namesMutex);
    names.erase(host);
  }

  // One whole poll (and its path upkeep), then the onChange calls it posted.
  void poll(NetNodeProbe& probe) {
    probe.kick([this] { ++changes; });
    probe.waitForPolls();
    loop.drain();
  }

  // The lifecycle notes written since the test began, one per line without the stamp.
  std::vector<std::string> notes() const {
    std::string text;
    Paths::readFile(LifecycleNote::fileURL(), text);
    std::vector<std::string> out;
    std::size_t pos = std::min<std::size_t>(notesAtStart, text.size());
    while (pos < text.size()) {
      auto end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(pos, end - pos);
      // "yyyy-MM-dd HH:mm:ss +0000 " is 26 characters.
      out.push_back(line.size() >= 26 ? line.substr(26) : line);
      pos = end + 1;
    }
    return out;
  }

  std::shared_ptr<Settings> settings;
  std::shared_ptr<Settings> previousStandard;  // put back after the test
  RunLoop loop{RunLoop::ClockKind::manual};
  std::atomic<int64_t> clockNanos{1'767'225'600'000'000'000};  // 2026-01-01 00:00:00 UTC
  std::mutex namesMutex;
  std::map<std::string, std::string> names;
  int changes = 0;
  std::uintmax_t notesAtStart = 0;
};
