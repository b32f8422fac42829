#pragma once
// The real now-playing reader over the session bus's MPRIS players and PipeWire's sounding
// streams, made apart from the store's header (whose HTTP types differ from the reader's).
#include <memory>

class NowPlaying;

std::shared_ptr<NowPlaying> realNowPlaying();
