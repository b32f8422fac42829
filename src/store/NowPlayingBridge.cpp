/*
 * Forwards each call to the given reader, or to the shared one, and turns its track into the
 * bridge's own Track before the completion runs; artwork and flag pass through unchanged.
 */
#include "store/NowPlayingBridge.hpp"

#include "remote/NowPlaying.hpp"

namespace NowPlayingBridge {

namespace {

NowPlaying& readerOr(NowPlaying* reader) { return reader ? *reader : NowPlaying::shared(); }

}  // namespace

void fetch(NowPlaying* reader, Completion completion) {
  readerOr(reader).fetch([completion = std::move(completion)](std::optional<NowPlaying::Track> t,
                                                               std::shared_ptr<const Image> art, bool artFlag) {
    std::optional<Track> track;
    if (t) {
      // Filled by position, so this order must match the field order of the bridge's Track; no
      // track stays none.
      track = Track{t->title,   t->artist,  t->album,       t->position,  t->duration, t->playing,
                    t->shuffle, t->repeatOn, t->source,     t->hasTimeline, t->urlString, t->bundleID};
    }
    completion(std::move(track), std::move(art), artFlag);
  });
}

bool controllable(NowPlaying* reader) { return readerOr(reader).controllable(); }

void command(NowPlaying* reader, const std::string& op, std::function<void(bool)> dispatched) {
  readerOr(reader).command(op, std::move(dispatched));
}

}  // namespace NowPlayingBridge
