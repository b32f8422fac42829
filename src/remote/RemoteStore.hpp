#pragma once
// RemoteStore: what the web remote asks of the application's store. The store implements it;
// the server holds it weakly and calls every member on the main queue only (it hops there from
// its own queue and back with the result). src/remote never includes the store itself.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

class RemoteCalSession;
struct FaceInput;
struct FaceMedia;

// The store's answer to a phone that asks to begin a calibration: started with the new
// rendezvous, refused with an HTTP status and a sentence, or refused because the phone must
// first run a control measurement next to the computer (the only case whose answer carries
// "needsControl": true).
struct PhoneCalBegin {
  enum class Kind { started, refused, needsControlRun };

  Kind kind = Kind::refused;
  std::shared_ptr<RemoteCalSession> session;  // set for started only
  int status = 0;                             // HTTP status of a refusal
  std::string message;                        // the refusal's sentence

  static PhoneCalBegin started(std::shared_ptr<RemoteCalSession> session) {
    PhoneCalBegin b;
    b.kind = Kind::started;
    b.session = std::move(session);
    return b;
  }
  static PhoneCalBegin refused(int status, std::string message) {
    PhoneCalBegin b;
    b.kind = Kind::refused;
    b.status = status;
    b.message = std::move(message);
    return b;
  }
  static PhoneCalBegin needsControlRun(int status, std::string message) {
    PhoneCalBegin b = refused(status, std::move(message));
    b.kind = Kind::needsControlRun;
    return b;
  }
  bool needsControl() const { return kind == Kind::needsControlRun; }
};

class RemoteStore {
 public:
  using Time = std::chrono::system_clock::time_point;

  virtual ~RemoteStore() = default;

  // The remote state document (a JSON object); "scene" only when includeScene.
  virtual nlohmann::json remoteSnapshot(bool includeScene) = 0;
  // The JSON text of the recent-events list ("[]" without an event log).
  virtual std::string recentEventsJSON() = 0;
  // Runs one phone command; true when the op is known and was carried out.
  virtual bool remoteCommand(const std::string& op, const nlohmann::json& object) = 0;
  // The now-playing artwork as JPEG bytes, or none when nothing with artwork plays.
  virtual std::optional<std::vector<uint8_t>> remoteArtJPEG() = 0;
  // The TV face's inputs and media for one snapshot; null stands for the defaults
  // (a default FaceInput, empty media).
  virtual std::shared_ptr<const FaceInput> faceInput() = 0;
  virtual std::shared_ptr<const FaceMedia> faceMedia() = 0;
  // Asks to begin a phone calibration for the phone uid (any form).
  virtual PhoneCalBegin beginPhoneCalibration(const std::string& uid, bool control, int sampleRate) = 0;
  // Records a node's accepted registration: helloAt[uid] = at.
  virtual void setHelloAt(const std::string& uid, Time at) = 0;
  // What the notice of a node's accepted hello adds after its sentence (a forgotten node that
  // is back without its roles says so); empty for nothing.
  virtual std::string helloNoticeNote(const std::string& uid) {
    (void)uid;
    return {};
  }
  // Rescans the devices (after a node registered).
  virtual void refreshDevices() = 0;
  // The one notice path: notice text, activity row, life event, toast.
  virtual void showToast(const std::string& text, const std::string& kind,
                         const std::optional<std::string>& uid,
                         const std::map<std::string, double>& n) = 0;
};
