#pragma once
// FaceHost: the web remote's cache behind the TV face. It holds the three images the face
// fetches (the art as JPEG, the subject cut-out and the source's mark as PNG), the ledger whose
// versions tell clients when an image changed, and the last input, media and change key.
// update() takes the store's current input and media, starts the art encode when the art
// changed, takes over the PNGs, and returns a snapshot only when the face changed.
//
// Threads: the host has no lock. Everything, update() and every reader included, runs on the
// server queue; only the art encode runs on the encode queue, and it touches nothing of the
// host. The host is always owned by a shared_ptr (make()): a pending encode holds only a weak
// reference, so an encode that finishes after the host is gone is dropped.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Executor.hpp"
#include "platform/image/Image.hpp"
#include "remote/FaceSnapshot.hpp"

// Immutable encoded bytes, shared rather than copied: the store hands its media over on every
// broadcast, and a server may answer many clients from one buffer.
using FaceBytes = std::shared_ptr<const std::vector<uint8_t>>;

// A PNG with the key that names it (equal keys mean the same picture).
struct FacePNG {
  std::string key;
  FaceBytes png;
  bool operator==(const FacePNG&) const = default;
};

// The face's pictures as the store has them now. Copying one copies handles, never pixels.
struct FaceMedia {
  std::optional<std::string> artIdentity;   // names the art; equal texts mean the same picture
  std::shared_ptr<const Image> artSource;   // the art itself, any size
  std::optional<FacePNG> cut;               // the subject cut-out
  std::optional<FacePNG> mark;              // the source's mark (site or app icon)
  bool operator==(const FaceMedia&) const = default;
};

class FaceHost : public std::enable_shared_from_this<FaceHost> {
 public:
  // Turns the art into the JPEG the face serves; none when encoding fails.
  using ArtEncoder = std::function<std::optional<std::vector<uint8_t>>(const Image&)>;

  static std::shared_ptr<FaceHost> make();

  // Server queue. Stores input and media as the last ones, keeps the images in step with the
  // media, and returns the snapshot when its change key differs from the last one handed out
  // (or force is true); none otherwise. onArtReady runs on serverQueue once a started encode
  // has finished for the art that is still current (after a failed encode too). Both queues
  // must outlive the host's pending encode.
  std::optional<nlohmann::json> update(const FaceInput& input, const FaceMedia& media, FaceTime now, bool force,
                                       Executor& encodeQueue, Executor& serverQueue,
                                       std::function<void()> onArtReady);

  // Readers, on the server queue.
  const FaceLedger& ledger() const { return ledger_; }
  const FaceBytes& artJPEG() const { return artJPEG_; }
  const FaceBytes& cutPNG() const { return cutPNG_; }
  const FaceBytes& markPNG() const { return markPNG_; }
  const std::optional<std::string>& artReadyIdentity() const { return artReadyIdentity_; }
  const std::optional<std::string>& cutReadyKey() const { return cutReadyKey_; }
  const std::optional<std::string>& markReadyKey() const { return markReadyKey_; }
  const std::optional<std::string>& encoding() const { return encoding_; }
  const std::string& lastKey() const { return lastKey_; }
  const FaceInput& lastInput() const { return lastInput_; }
  const FaceMedia& lastMedia() const { return lastMedia_; }

  // Replaces the art encoder (tests hold or fail the encode). Server queue.
  void setArtEncoderForTesting(ArtEncoder encoder) { encoder_ = std::move(encoder); }

  // The encoder the face uses: FaceArt::encodeJPEG at the face's longest side and quality.
  static std::optional<std::vector<uint8_t>> encodeArt(const Image& image);

 private:
  FaceHost() = default;
  void startEncode(const std::string& identity, std::shared_ptr<const Image> image, Executor& encodeQueue,
                   Executor& serverQueue, std::function<void()> onArtReady);
  void artEncoded(const std::string& identity, FaceBytes jpeg, const std::function<void()>& onArtReady);
  // Steps 4 and 5: a PNG is taken over when its key is new, dropped when the media has none.
  static void takeOver(const std::optional<FacePNG>& given, std::optional<std::string>& readyKey, FaceBytes& bytes);

  FaceLedger ledger_;
  FaceBytes artJPEG_;
  FaceBytes cutPNG_;
  FaceBytes markPNG_;
  std::optional<std::string> artReadyIdentity_;
  std::optional<std::string> cutReadyKey_;
  std::optional<std::string> markReadyKey_;
  std::optional<std::string> encoding_;
  std::string lastKey_;
  FaceInput lastInput_;
  FaceMedia lastMedia_;
  ArtEncoder encoder_ = &FaceHost::encodeArt;
};
