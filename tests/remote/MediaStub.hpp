#pragma once
// A loopback web stub standing in for the media services (thumbnails, oEmbed, artwork URLs),
// a manual clock, and the reader pointed at both. Each service gets a path prefix of its own on
// the stub, so a test can tell which service was asked.
#include <map>
#include <mutex>
#include <random>

#include "platform/image/ImageEncode.hpp"
#include "remote/NowPlayingFakes.hpp"
#include "support/LoopbackHttpServer.hpp"

class MediaStubFixture : public NowPlayingFixture {
 protected:
  using Reply = LoopbackHttpServer::Reply;
  using Clock = std::chrono::system_clock;

  void SetUp() override {
    NowPlayingFixture::SetUp();
    configure(*reader);
  }

  void configure(NowPlaying& r) {
    MediaServiceHosts hosts;
    hosts.youtubeMain = stub.url("/yt");
    hosts.youtubeThumbnails = stub.url("/ytimg");
    hosts.soundcloudWeb = stub.url("/sc");
    hosts.spotifyPlayer = stub.url("/sp");
    r.setServiceHosts(hosts);
    r.setClock([this] {
      std::lock_guard<std::mutex> lock(mutex);
      return now;
    });
  }

  // Answers `target` (the whole request target, query included) with `reply`; anything else 404.
  void answer(const std::string& target, Reply reply) {
    std::lock_guard<std::mutex> lock(mutex);
    replies[target] = std::move(reply);
  }
  // The request targets the stub saw that begin with `prefix`.
  std::vector<std::string> asked(const std::string& prefix = "") {
    std::vector<std::string> out;
    for (const auto& r : stub.requests()) {
      if (r.target.starts_with(prefix)) out.push_back(r.target);
    }
    return out;
  }
  void setTime(int secondsAfterTen) {
    std::lock_guard<std::mutex> lock(mutex);
    now = Clock::time_point(std::chrono::hours(10) + std::chrono::seconds(secondsAfterTen));
  }

  // A PNG of noise, far larger than a placeholder thumbnail.
  static std::string noisyPng(int side = 48) {
    Image image(side, side);
    std::mt19937 rng(7);
    for (auto& b : image.rgba) b = uint8_t(rng());
    auto bytes = ImageEncode::png(image);
    return std::string(bytes->begin(), bytes->end());
  }
  static Reply ok(std::string body) { return Reply{200, {}, std::move(body), false}; }
  static Reply status(int code) { return Reply{code, {}, "", false}; }

  // A browser tab playing: Chromium's player with that title and URL, sounding.
  void tab(const std::string& title, const std::string& url) {
    PlayerState s = playerState("Playing", title);
    s.artist.clear();
    s.album.clear();
    s.url = url;
    if (!chromiumAdded) {
      players->add(kChromiumBus, "chromium", 300, s);
      chromiumAdded = true;
    } else {
      players->edit(kChromiumBus, [&](auto& p) { p.state = s; });
    }
    apps->edit([](FakeSoundingApps& a) { a.sounding = {streamOf("chromium", 300)}; });
  }

  std::mutex mutex;
  Clock::time_point now = Clock::time_point(std::chrono::hours(10));
  std::map<std::string, Reply> replies;
  bool chromiumAdded = false;
  LoopbackHttpServer stub{[this](const LoopbackHttpServer::Request& req) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = replies.find(req.target);
    return it == replies.end() ? Reply{404, {}, "", false} : it->second;
  }};
};
