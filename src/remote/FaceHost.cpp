/*
 * Keeps the face's encoded images in step with the current media and hands out a snapshot when its
 * change key moves. Art takes a detour: update() starts an encode on one queue, and the result
 * returns to the server queue, where artEncoded() stores it and calls back. PNGs arrive already
 * encoded and are taken over at once. The art's identity sits in encoding_ while it is pending and
 * in artReadyIdentity_ once its bytes are held, never in both.
 */
#include "remote/FaceHost.hpp"

#include "remote/FaceArt.hpp"

std::shared_ptr<FaceHost> FaceHost::make() { return std::shared_ptr<FaceHost>(new FaceHost()); }

std::optional<std::vector<uint8_t>> FaceHost::encodeArt(const Image& image) {
  return FaceArt::encodeJPEG(image, FaceArt::kMaxSide, FaceArt::kQuality);
}

std::optional<nlohmann::json> FaceHost::update(const FaceInput& input, const FaceMedia& media, FaceTime now,
                                               bool force, Executor& encodeQueue, Executor& serverQueue,
                                               std::function<void()> onArtReady) {
  lastInput_ = input;
  lastMedia_ = media;

  // Art: none / encoding X / ready X.
  if (media.artIdentity && media.artSource) {
    const std::string& identity = *media.artIdentity;
    // Repeated updates with the same art, pending or ready, start no second encode.
    if (artReadyIdentity_ != identity && encoding_ != identity) {
      // A new picture: the old one goes at once, so no stale sleeve shows under a new title.
      artJPEG_.reset();
      artReadyIdentity_.reset();
      encoding_ = identity;
      startEncode(identity, media.artSource, encodeQueue, serverQueue, std::move(onArtReady));
    }
  } else if (artReadyIdentity_ || encoding_) {
    encoding_.reset();
    artJPEG_.reset();
    artReadyIdentity_.reset();
  }

  takeOver(media.cut, cutReadyKey_, cutPNG_);
  takeOver(media.mark, markReadyKey_, markPNG_);
  // The ledger must see this round's identities before compose() reads it, or the snapshot would
  // carry the previous image state.
  ledger_.observe(artReadyIdentity_, cutReadyKey_, markReadyKey_);

  nlohmann::json snapshot = FaceSnapshot::compose(input, ledger_, now);
  std::string key = FaceSnapshot::changeKey(snapshot);
  // With force the snapshot goes out even on an equal key.
  if (!force && key == lastKey_) return std::nullopt;
  lastKey_ = std::move(key);
  return snapshot;
}

void FaceHost::startEncode(const std::string& identity, std::shared_ptr<const Image> image, Executor& encodeQueue,
                           Executor& serverQueue, std::function<void()> onArtReady) {
  // The encode holds the picture and its identity, and only a weak reference to the host.
  std::weak_ptr<FaceHost> weakHost = weak_from_this();
  // A pointer is captured because capturing the reference by value would copy the executor.
  Executor* server = &serverQueue;
  encodeQueue.async([weakHost, server, identity, image = std::move(image), encoder = encoder_,
                     onArtReady = std::move(onArtReady)] {
    std::optional<std::vector<uint8_t>> jpeg = encoder ? encoder(*image) : std::nullopt;
    FaceBytes bytes = jpeg ? std::make_shared<const std::vector<uint8_t>>(std::move(*jpeg)) : nullptr;
    // The host has no lock, so its fields are touched only after this hop; locking the weak
    // reference keeps it alive during the call.
    server->async([weakHost, identity, bytes, onArtReady] {
      if (std::shared_ptr<FaceHost> host = weakHost.lock()) host->artEncoded(identity, bytes, onArtReady);
    });
  });
}

void FaceHost::artEncoded(const std::string& identity, FaceBytes jpeg, const std::function<void()>& onArtReady) {
  // A result for art that is no longer the one being encoded is dropped.
  if (encoding_ != identity) return;
  encoding_.reset();
  artJPEG_ = std::move(jpeg);
  // Without bytes no identity is set, so the ledger is never told of art that cannot be served.
  artReadyIdentity_ = artJPEG_ ? std::optional<std::string>(identity) : std::nullopt;
  if (onArtReady) onArtReady();
}

void FaceHost::takeOver(const std::optional<FacePNG>& given, std::optional<std::string>& readyKey, FaceBytes& bytes) {
  if (given) {
    // Only keys are compared; new bytes under an unchanged key are not picked up.
    if (readyKey != given->key) {
      readyKey = given->key;
      bytes = given->png;
    }
  } else if (readyKey) {
    readyKey.reset();
    bytes.reset();
  }
}
