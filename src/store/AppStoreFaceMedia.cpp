// The TV face's description values, its input and media for the web remote, the phone page's
// square artwork JPEG, and the source mark of a track that plays without art. Main thread.
#include <chrono>

#include "platform/image/ImageEncode.hpp"
#include "platform/image/ImageScale.hpp"
#include "remote/FaceHost.hpp"
#include "remote/FaceSnapshot.hpp"
#include "store/AppStore.hpp"
#include "store/RemoteStateWords.hpp"
#include "store/SourceMark.hpp"

namespace {

// The phone page's artwork: a square of this side, at this JPEG quality (0.72).
constexpr int kPhoneArtSide = 640;
constexpr int kPhoneArtQuality = 72;
// A track without art waits this long before its source mark is looked for, and the re-check
// comes this long after the wait began (so the wait ends between timer ticks too).
constexpr double kArtlessWaitSeconds = 1.5;
constexpr double kArtlessRecheckSeconds = 1.6;

// The speakers the face lists and reports as paths: routed and not lost.
bool onFace(const SpeakerDevice& d) { return d.isRouted() && d.status != DeviceStatus::lost; }

FaceBytes shared(const AppStore::Bytes& bytes) { return std::make_shared<const std::vector<uint8_t>>(bytes); }

}  // namespace

// ---- description values ----

std::string AppStore::faceIdentity() const { return nowTitle.get() + "|" + nowArtist.get() + "|" + nowAlbum.get(); }

std::string AppStore::posterIdentity() const { return faceIdentity() + "|" + nowSource.get(); }

std::string AppStore::faceFormatWord() const { return RemoteStateWords::formatWord(engine->sourceMode()); }

std::string AppStore::faceLine() const {
  std::string line;
  if (isAtmos()) {
    line = "Dolby Atmos \u00b7 discrete PCM";
  } else if (engine->sourceMode().starts_with("discrete")) {
    line = "discrete PCM";
  } else {
    line = "stereo PCM";
  }
  return line + " \u00b7 48 kHz" + transportSuffix();
}

std::vector<std::string> AppStore::faceSpeakers() const {
  std::vector<std::string> names;
  for (const auto& d : speakers.get()) {
    if (onFace(d)) names.push_back(shortName(d.name));
  }
  return names;
}

std::string AppStore::faceSync() const {
  if (!live) return "";
  auto deadline = nodeDeadlineText();
  if (!deadline) return "clock-locked";
  return "clock-locked \u00b7 deadline " + *deadline;
}

// ---- the web remote's face calls ----

std::shared_ptr<const FaceInput> AppStore::faceInput() {
  auto input = std::make_shared<FaceInput>();
  input->live = live;
  input->playing = nowPlaying;
  input->timeline = nowHasTimeline;
  input->shuffle = nowShuffle;
  input->repeatOn = nowRepeat;
  input->title = nowTitle;
  input->artist = nowArtist;
  input->album = nowAlbum;
  input->source = nowSource;
  input->format = faceFormatWord();
  input->line = faceLine();
  input->sync = faceSync();
  input->pos = nowPositionBase;  // the reported position; the face extrapolates from posAt
  input->posAt = nowPositionAt.get() == kDistantPast ? FaceInput::distantPast : nowPositionAt.get();
  input->dur = nowDuration;
  input->speakers = faceSpeakers();
  input->lyrics = nowLyrics;
  std::vector<bool> pcmPaths;
  for (const auto& d : speakers.get()) {
    if (onFace(d)) pcmPaths.push_back(FaceInput::pcmPath(d.conn, d.id.starts_with("net:")));
  }
  input->lossless = FaceInput::losslessClaim(losslessSources.contains(nowSourceBundle.get()), live, pcmPaths);
  return input;
}

std::shared_ptr<const FaceMedia> AppStore::faceMedia() {
  auto media = std::make_shared<FaceMedia>();
  // 1. The art, one bitmap per track identity.
  if (!nowArtwork.get()) {
    faceArtCG.reset();
  } else {
    const std::string identity = faceIdentity();
    if (!faceArtCG || faceArtCG->identity != identity) faceArtCG = FaceArt{identity, nowArtwork.get()};
    media->artIdentity = identity;
    media->artSource = faceArtCG->image;
  }
  // 2. The cut-out of the current key.
  if (nowCutout.get() && !cutoutKey->empty()) media->cut = FacePNG{cutoutKey, shared(*nowCutout.get())};
  // 3. The mark, only for the current poster.
  const std::string poster = posterIdentity();
  if (faceMark && faceMark->identity == poster) media->mark = FacePNG{poster, shared(faceMark->png)};
  return media;
}

std::optional<std::vector<uint8_t>> AppStore::remoteArtJPEG() {
  const auto art = nowArtwork.get();
  if (!art || art->empty()) return std::nullopt;
  const std::string identity = faceIdentity();
  if (remoteArtCache && remoteArtCache->identity == identity) return remoteArtCache->jpg;
  // The whole artwork stretched onto the square.
  Image square = ImageScale::resized(*art, kPhoneArtSide, kPhoneArtSide);
  if (square.empty()) return std::nullopt;
  auto jpg = ImageEncode::jpeg(square, kPhoneArtQuality);
  if (!jpg) return std::nullopt;
  remoteArtCache = ArtJPEG{identity, *jpg};
  return jpg;
}

// ---- source mark ----

void AppStore::refreshFaceMark() {
  const std::string id = posterIdentity();
  // 2. Art, a stopped array or no title: nothing to stand in for.
  if (nowArtwork.get() || !live || nowTitle->empty()) {
    artlessSince.set(std::nullopt);
    faceMark.reset();
    return;
  }
  std::weak_ptr<AppStore> weak = weak_from_this();
  auto recheck = [weak] {
    auto store = weak.lock();
    if (!store) return;
    store->refreshFaceMark();
    if (store->remote) store->remote->broadcastIfChanged(false);
  };
  const Time now = wallNow();
  // 3. A new artless track: the wait starts.
  if (!artlessSince.get() || artlessSince.get()->identity != id) {
    artlessSince.set(Artless{id, now});
    faceMark.reset();
    if (loop_) loop_->after(kArtlessRecheckSeconds, recheck);
    return;
  }
  // 4. The wait is over and this track has no mark yet.
  const double waited = std::chrono::duration<double>(now - artlessSince.get()->at).count();
  if (!(waited > kArtlessWaitSeconds) || (faceMark && faceMark->identity == id)) return;
  auto png = SourceMark::mark(nowURLHost, nowSourceBundle, recheck);
  if (!png) return;
  faceMark = FaceMark{id, std::move(*png)};
  sendBeacon(true);
}
