/*
 * Stands in for the real store behind the web remote: tests put answers in through the setters,
 * the server fetches them through the RemoteStore overrides, and what the server passes in is kept
 * for tests to read back. One mutex guards the data shared between the two sides, and the getters
 * for records hand out copies. Callbacks run with that mutex released, so they may call back into
 * the store. Of the commands, only a numeric master changes the state that later snapshots show.
 */
#pragma once
// FixtureStore: a RemoteStore with canned, settable answers for the web remote's tests and the
// fixture server: a state document shaped like the store's, a settable face input and media,
// art from FaceTestImage as JPEG, and a record of every command it receives. Its members run
// on the main loop (as the server calls them); the setters may be called from any thread.
#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/image/ImageEncode.hpp"
#include "remote/FaceHost.hpp"
#include "remote/FaceSnapshot.hpp"
#include "remote/FaceTestImage.hpp"
#include "remote/RemoteStore.hpp"

class FixtureStore : public RemoteStore {
 public:
  struct Command {
    std::string op;
    nlohmann::json object;
  };

  FixtureStore() : state_(cannedState()) {}

  // A state document with the keys the phone page reads.
  static nlohmann::json cannedState() {
    // speakers and nodes are built with json::array because nlohmann otherwise decides from the
    // braces whether a list is an object or an array. Both name the same id, net:a.
    return {{"live", true},         {"starting", false},  {"canStart", true},    {"playing", true},
            {"controllable", true}, {"hasTimeline", true}, {"title", "Song"},    {"artist", "Band"},
            {"source", "Player"},   {"format", "2.0"},     {"pos", 12},          {"dur", 200},
            {"age", 0},             {"has_art", false},    {"art_v", 0},         {"master", 0.5},
            {"maxVol", 0.8},        {"dialog", 0},         {"separation", 0.5},  {"discrete", false},
            {"preset", "Music"},    {"sync", ""},          {"wholehome", false}, {"wholehome_ms", 0},
            {"speakers", nlohmann::json::array({{{"id", "net:a"}, {"name", "Kitchen"}, {"muted", false}}})},
            {"nodes", nlohmann::json::array({{{"id", "net:a"}, {"zone_lag_set_ms", 0}}})},
            {"scene", {{"width", 0.5}}}};
  }

  // ---- setters (any thread) ----
  void setState(nlohmann::json state) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = std::move(state);
  }
  // Replaces or adds one top-level key and leaves the others as they are.
  void setStateValue(const std::string& key, nlohmann::json value) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_[key] = std::move(value);
  }
  // Readers that hold the previous pointers keep valid, unchanging objects. Input and media change
  // under one lock but are fetched by separate calls, so a reader can get one from before the
  // change and one from after it.
  void setFace(FaceInput input, FaceMedia media) {
    std::lock_guard<std::mutex> lock(mutex_);
    input_ = std::make_shared<const FaceInput>(std::move(input));
    media_ = std::make_shared<const FaceMedia>(std::move(media));
  }
  // Art from the test image (side pixels) as JPEG; side 0 removes it.
  void setArt(int side) {
    // Drawn and encoded before the lock is taken, so the main loop isn't held up meanwhile. If no
    // image can be made, the art is removed, as for side 0. The state's has_art and art_v are left
    // alone; set them with setStateValue.
    std::optional<std::vector<uint8_t>> jpeg;
    if (side > 0)
      if (auto image = FaceTestImage::make(side)) jpeg = ImageEncode::jpeg(*image, 80);
    std::lock_guard<std::mutex> lock(mutex_);
    art_ = std::move(jpeg);
  }
  // Hears every command as it arrives (main loop).
  void setCommandListener(std::function<void(const Command&)> listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    listener_ = std::move(listener);
  }
  std::vector<Command> commands() {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
  }

  std::atomic<int> snapshots{0};  // remoteSnapshot calls
  // Runs inside remoteSnapshot before it answers (tests hold the main queue there).
  std::function<void()> snapshotGate;

  // ---- RemoteStore (main loop) ----
  nlohmann::json remoteSnapshot(bool includeScene) override {
    // Counted before the gate, so a test can see that a call has arrived while it is being held.
    ++snapshots;
    // Runs without the lock: setters still work while the main loop is held, and the answer
    // includes what they set meanwhile. The gate itself is unguarded, so set it before snapshots
    // are asked for.
    if (snapshotGate) snapshotGate();
    std::lock_guard<std::mutex> lock(mutex_);
    // A copy, so leaving out the scene for one caller doesn't remove it from the stored state.
    nlohmann::json state = state_;
    if (!includeScene) state.erase("scene");
    return state;
  }
  std::string recentEventsJSON() override { return R"([{"kind":"fixture","text":"started"}])"; }
  // The result says whether op is in the fixed set. An unknown op returns false but is recorded
  // and passed to the listener all the same.
  bool remoteCommand(const std::string& op, const nlohmann::json& object) override {
    std::function<void(const Command&)> listener;
    const Command command{op, object};
    bool known = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      commands_.push_back(command);
      // Copied out and called after the block: the mutex isn't recursive, so a listener that calls
      // commands() under it would deadlock.
      listener = listener_;
      static const std::set<std::string> kOps = {"master", "dialog", "separation", "preset", "play",
                                                 "pause",  "next",   "prev",       "start",  "stop"};
      known = kOps.count(op) > 0;
      // The value is stored as given, with no limit applied: v 0.3 makes the next snapshot's
      // master 0.3. A missing or non-numeric v changes nothing.
      if (op == "master" && object.contains("v") && object["v"].is_number()) state_["master"] = object["v"];
    }
    if (listener) listener(command);
    return known;
  }
  std::optional<std::vector<uint8_t>> remoteArtJPEG() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return art_;
  }
  std::shared_ptr<const FaceInput> faceInput() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return input_;
  }
  std::shared_ptr<const FaceMedia> faceMedia() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return media_;
  }
  PhoneCalBegin beginPhoneCalibration(const std::string& uid, bool control, int sampleRate) override {
    std::function<PhoneCalBegin(const std::string&, bool, int)> begin;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Recorded before the answer is chosen, so refused attempts are listed too. Without a begin
      // function every attempt is refused with 409.
      begins_.push_back({uid, control, sampleRate});
      begin = begin_;
    }
    return begin ? begin(uid, control, sampleRate) : PhoneCalBegin::refused(409, "This computer can't calibrate.");
  }
  // The time is ignored; uids are kept in order of arrival, repeats included.
  void setHelloAt(const std::string& uid, Time) override {
    std::lock_guard<std::mutex> lock(mutex_);
    hellos_.push_back(uid);
  }
  void refreshDevices() override { ++refreshes; }
  void showToast(const std::string& text, const std::string& kind, const std::optional<std::string>&,
                 const std::map<std::string, double>&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Kind and text are joined into one string, so kind "info" with text "Hi" reads "info: Hi".
    // The other two arguments aren't recorded.
    toasts_.push_back(kind + ": " + text);
  }

  // ---- node and calibration records ----
  struct Begin {
    std::string uid;
    bool control;
    int sampleRate;
  };
  void setBegin(std::function<PhoneCalBegin(const std::string&, bool, int)> begin) {
    std::lock_guard<std::mutex> lock(mutex_);
    begin_ = std::move(begin);
  }
  std::vector<Begin> begins() {
    std::lock_guard<std::mutex> lock(mutex_);
    return begins_;
  }
  std::vector<std::string> hellos() {
    std::lock_guard<std::mutex> lock(mutex_);
    return hellos_;
  }
  std::vector<std::string> toasts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return toasts_;
  }
  std::atomic<int> refreshes{0};

 private:
  // Guards every field below it. The two public counters are atomic instead.
  std::mutex mutex_;
  nlohmann::json state_;
  // Null, like media_, until setFace is first called.
  std::shared_ptr<const FaceInput> input_;
  std::shared_ptr<const FaceMedia> media_;
  std::optional<std::vector<uint8_t>> art_;
  std::vector<Command> commands_;
  std::function<void(const Command&)> listener_;
  std::function<PhoneCalBegin(const std::string&, bool, int)> begin_;
  std::vector<Begin> begins_;
  std::vector<std::string> hellos_;
  std::vector<std::string> toasts_;
};
