/*
 * Runs three checks of the TV face: snapshot contract and art cache, cover encoder cap, and beacon
 * with asset paths. Each check collects failure texts in a list and goes on after a miss, so one
 * run reports as much as it can; an empty list is a pass. The snapshot check first composes
 * snapshots from a fixed input at fixed times, then drives a real host whose calls go through one
 * serial queue while covers are encoded on another. Semaphores tell the main thread when an encode
 * has landed, and an empty task on the server queue then lets that queue finish before results are
 * read.
 */
#include "diagnostics/harness/app/HarnessChecksFace.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <semaphore>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "diagnostics/common/HarnessSupport.hpp"
#include "platform/SerialQueue.hpp"
#include "remote/FaceArt.hpp"
#include "remote/FaceAssets.hpp"
#include "remote/FaceBeacon.hpp"
#include "remote/FaceHost.hpp"
#include "remote/FaceSnapshot.hpp"
#include "remote/FaceTestImage.hpp"

namespace HarnessChecks {

using HarnessSelfTest::Outcome;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// 1,800,000,000 s after 1970-01-01 00:00:00 UTC.
const FaceTime t0 = FaceTime(std::chrono::seconds(1'800'000'000));

// Times are offsets from t0, so ages come out as exact figures whatever the real clock says.
// Fractions and negative offsets work: at(1.5) is one and a half seconds after t0, at(-3) three
// seconds before it.
FaceTime at(double seconds) {
  return t0 + std::chrono::duration_cast<FaceTime::duration>(std::chrono::duration<double>(seconds));
}

// Input F: a track that plays live.
FaceInput inputF() {
  // posAt is t0, so a snapshot composed at at(n) should carry an age of n seconds. Most later
  // expectations rest on that.
  FaceInput f;
  f.live = true;
  f.playing = true;
  f.title = "Velorin";
  f.artist = "Anneke Brosk";
  f.album = "Orrin Sessions";
  f.source = "Music";
  f.format = "5.1";
  f.line = "discrete PCM · 48 kHz";
  f.sync = "clock-locked";
  f.pos = 83.25;
  f.posAt = t0;
  f.dur = 252.0;
  f.speakers = {"JBL", "Pi"};
  f.lyrics = "[00:02.00]x";
  return f;
}

// The full key set of a snapshot, compared as a set, so order here does not matter. A key added to
// or dropped from the snapshot must be changed here too. Its size is printed in the pass text, so
// a repeated entry would falsify that number without failing the check.
const std::vector<std::string> kKeys = {"v",       "live",  "playing", "timeline", "shuffle",  "repeat", "title",
                                        "artist",  "album", "source",  "format",   "line",     "sync",   "pos",
                                        "dur",     "age",   "speakers", "lyrics",  "sess",     "has_art", "art_v",
                                        "has_cut", "cut_v", "has_mark", "mark_v",  "lossless"};

// Values read by key with their type; a value of another type reads as missing.
std::optional<bool> boolAt(const std::optional<json>& s, const char* key) {
  // The contains test must come before the index, because operator[] on a const json object is
  // undefined for a missing key. An empty result compares unequal to both true and false, so a
  // test such as boolAt(...) != false also fails when the key is absent.
  if (!s || !s->is_object() || !s->contains(key) || !(*s)[key].is_boolean()) return std::nullopt;
  return (*s)[key].get<bool>();
}
std::optional<int64_t> intAt(const std::optional<json>& s, const char* key) {
  // Takes integer JSON numbers only: 2 reads as 2, while 2.0 reads as missing. Version counters
  // written as floating point are caught this way.
  if (!s || !s->is_object() || !s->contains(key) || !(*s)[key].is_number_integer()) return std::nullopt;
  return (*s)[key].get<int64_t>();
}
std::optional<double> numberAt(const std::optional<json>& s, const char* key) {
  // Takes integers as well as fractions, so a position of 83 would read as 83.0; the fractional
  // check therefore needs a value such as 83.25.
  if (!s || !s->is_object() || !s->contains(key) || !(*s)[key].is_number()) return std::nullopt;
  return (*s)[key].get<double>();
}
std::optional<std::string> textAt(const std::optional<json>& s, const char* key) {
  if (!s || !s->is_object() || !s->contains(key) || !(*s)[key].is_string()) return std::nullopt;
  return (*s)[key].get<std::string>();
}

// These overloads put a missing or wrongly typed value into a failure text as nil instead of
// dereferencing an empty optional.
std::string shown(const std::optional<bool>& v) { return v ? HarnessText::boolean(*v) : HarnessText::nil(); }
std::string shown(const std::optional<int64_t>& v) { return v ? std::to_string(*v) : HarnessText::nil(); }
std::string shown(const std::optional<double>& v) { return v ? HarnessText::decimal(*v) : HarnessText::nil(); }

// If the test image cannot be made, the identity is still set and artSource stays empty. In the
// host steps that shows up later as a failed art expectation, not as a crash here.
FaceMedia coverMedia(const std::string& identity, int side) {
  FaceMedia m;
  m.artIdentity = identity;
  if (auto image = FaceTestImage::make(side)) m.artSource = std::make_shared<const Image>(std::move(*image));
  return m;
}

// Steps 1-15: the snapshot's contract, without a host.
void snapshotContract(std::vector<std::string>& fails, FaceLedger& ledgerL) {
  const FaceInput f = inputF();
  // A ledger that stays const and fresh, for the cases that expect zero versions. The caller's
  // ledgerL is the one that gets bumped, and its counts are printed when the check passes.
  const FaceLedger z;
  const std::optional<json> s1 = FaceSnapshot::compose(f, z, at(1.5));

  std::set<std::string> got, want(kKeys.begin(), kKeys.end());
  for (const auto& item : s1->items()) got.insert(item.key());
  std::vector<std::string> differ;
  // Needs both ranges sorted, which std::set provides. The result holds missing and surplus keys
  // alike, so the failure text names either kind.
  std::set_symmetric_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(differ));
  if (!differ.empty()) fails.push_back("keys " + HarnessText::list(differ));

  if (boolAt(s1, "lossless") != false) fails.push_back("lossless default");

  // Only the first case may be true. Each of the others changes something that must spoil the
  // claim: the first flag false, one path of two not PCM, no paths at all, the second flag false.
  // The empty list matters because a plain "all of them" test over nothing would answer true.
  const std::vector<bool> claims = {
      FaceInput::losslessClaim(true, true, {true, true}), FaceInput::losslessClaim(false, true, {true}),
      FaceInput::losslessClaim(true, true, {true, false}), FaceInput::losslessClaim(true, true, {}),
      FaceInput::losslessClaim(true, false, {true})};
  if (claims != std::vector<bool>{true, false, false, false, false}) {
    fails.push_back("lossless claim " + HarnessText::list(claims));
  }

  // The fourth and last cases pass the same name and differ in the flag alone, so the flag must be
  // able to turn the answer to true. The wireless names give false, and USB, Built-in and Wired
  // give true without it.
  const std::vector<bool> paths = {FaceInput::pcmPath("Bluetooth", false), FaceInput::pcmPath("AirPlay", false),
                                   FaceInput::pcmPath("AirPlay 2", false), FaceInput::pcmPath("", false),
                                   FaceInput::pcmPath("USB", false),       FaceInput::pcmPath("Built-in", false),
                                   FaceInput::pcmPath("Wired", false),     FaceInput::pcmPath("", true)};
  if (paths != std::vector<bool>{false, false, false, false, true, true, true, true}) {
    fails.push_back("pcm paths " + HarnessText::list(paths));
  }

  // Input, ledger and time match s1 except for lossless, so a differing change key can come only
  // from that field.
  FaceInput f2 = f;
  f2.lossless = true;
  const std::optional<json> s2 = FaceSnapshot::compose(f2, z, at(1.5));
  if (boolAt(s2, "lossless") != true || FaceSnapshot::changeKey(*s2) == FaceSnapshot::changeKey(*s1)) {
    fails.push_back("lossless not carried / not in the gate");
  }

  // Both figures are exact in binary, so plain equality works. The position must stay 83.25 and
  // not move on to 84.75: the snapshot gives the position as polled and leaves the elapsed 1.5 s
  // to age.
  const auto age = numberAt(s1, "age");
  if (age != 1.5) fails.push_back("age " + shown(age));
  if (numberAt(s1, "pos") != 83.25) fails.push_back("pos not fractional");

  const bool speakers = s1->contains("speakers") && (*s1)["speakers"] == json::array({"JBL", "Pi"});
  if (intAt(s1, "v") != 2 || textAt(s1, "title") != "Velorin" || textAt(s1, "lyrics") != "[00:02.00]x" ||
      !speakers) {
    fails.push_back("plain fields");
  }
  if (boolAt(s1, "has_art") != false || intAt(s1, "art_v") != 0) fails.push_back("fresh ledger");

  // Neither input has a title, so the fallback depends on live alone. The stopped one has no
  // lyrics either, and the snapshot must still carry a text value for them, since textAt reads a
  // JSON null as missing.
  FaceInput u;
  u.live = true;
  FaceInput u0;
  if (textAt(FaceSnapshot::compose(u, z, t0), "title") != "System audio") fails.push_back("live untitled");
  const std::optional<json> stopped = FaceSnapshot::compose(u0, z, t0);
  if (textAt(stopped, "title") != "Array stopped") fails.push_back("stopped title");
  if (textAt(stopped, "lyrics") != "") fails.push_back("nil lyrics must read empty");

  // The clock here is 3 s before the poll, which would give -3 and must be clamped to 0. The
  // distantPast case guards against an enormous age when no position has been polled yet.
  if (FaceSnapshot::age(t0, at(-3)) != 0) fails.push_back("negative age");
  if (FaceSnapshot::age(FaceInput::distantPast, t0) != 0) fails.push_back("unpolled age");

  // Trace of the counters: "a" appears (art 1); nothing changes, so no bump; art goes while "c"
  // and "m" appear (art 2, cut 1, mark 1); "a" returns (art 3). Losing an image counts as a change
  // just as gaining one does, hence 3/1/1 below. The four calls must stay in this order.
  const bool b1 = ledgerL.observe("a", std::nullopt, std::nullopt);
  const bool b2 = ledgerL.observe("a", std::nullopt, std::nullopt);
  const bool b3 = ledgerL.observe(std::nullopt, "c", "m");
  const bool b4 = ledgerL.observe("a", "c", "m");
  if (!b1 || b2 || !b3 || !b4) {
    using HarnessText::boolean;
    fails.push_back("ledger bumps " + boolean(b1) + " " + boolean(b2) + " " + boolean(b3) + " " + boolean(b4));
  }
  if (ledgerL.artV != 3 || ledgerL.cutV != 1 || ledgerL.markV != 1) {
    fails.push_back("ledger counts " + std::to_string(ledgerL.artV) + "/" + std::to_string(ledgerL.cutV) + "/" +
                    std::to_string(ledgerL.markV));
  }

  // Only the age differs here, 1 s against 2 s. If it entered the key, passing time alone would
  // make two otherwise equal snapshots look changed.
  if (FaceSnapshot::changeKey(FaceSnapshot::compose(f, ledgerL, at(1))) !=
      FaceSnapshot::changeKey(FaceSnapshot::compose(f, ledgerL, at(2)))) {
    fails.push_back("age in the gate");
  }
  // The counterpart of the age test: both snapshots are composed at the same moment, so only the
  // playing flag can separate their keys.
  FaceInput f3 = f;
  f3.playing = false;
  if (FaceSnapshot::changeKey(FaceSnapshot::compose(f3, ledgerL, at(2))) ==
      FaceSnapshot::changeKey(FaceSnapshot::compose(f, ledgerL, at(2)))) {
    fails.push_back("pause not in the gate");
  }
}

// What the art-ready callbacks write, shared with them so that a callback that comes after a
// timed-out wait still writes into live memory.
struct HostBoxes {
  // One semaphore for each awaited encode, starting at zero, so a late signal from one step cannot
  // satisfy the wait of another. A box is filled before its semaphore is released, so a waiter
  // that acquires it sees the finished snapshot.
  std::counting_semaphore<> landed{0};
  std::counting_semaphore<> back{0};
  std::counting_semaphore<> landed2{0};
  std::optional<json> replay;
  std::optional<json> replay2;
};

// Steps 16-22: the face host on a server and an encode queue. Returns the art byte count.
size_t hostSteps(std::vector<std::string>& fails) {
  constexpr auto kWait = 5s;
  auto boxes = std::make_shared<HostBoxes>();
  // The server queue outlives the encode queue, so an encode still running when the check ends
  // hands its callback to a queue that runs it before it joins.
  SerialQueue server("h39.server");
  SerialQueue encode("h39.encode");
  std::shared_ptr<FaceHost> host = FaceHost::make();
  const FaceInput f = inputF();
  // m0 has no cover at all; updating with it is how the steps make a cover disappear.
  const FaceMedia m1 = coverMedia("cover-1", 640), m2 = coverMedia("cover-2", 320), m0;

  // Runs the host on the server queue and blocks until it is done, which is why capturing locals
  // by reference works. An empty result means the host had nothing to push; a snapshot means it
  // did.
  auto update = [&](const FaceMedia& media, FaceTime now, bool force, std::function<void()> onArtReady) {
    std::optional<json> result;
    server.sync([&] { result = host->update(f, media, now, force, encode, server, std::move(onArtReady)); });
    return result;
  };
  // Re-updates the host from its last input and media at t0 (on the server queue), keeps the
  // snapshot in box and signals.
  auto replayInto = [&](std::optional<json> HostBoxes::*box, std::counting_semaphore<> HostBoxes::*done) {
    // The callback holds the host weakly, so a pending encode does not keep it alive through this
    // lambda. If the host is gone, the snapshot is skipped but the semaphore is still released, so
    // no waiter hangs on it. A null box means only the signal is wanted.
    std::weak_ptr<FaceHost> weak = host;
    return [weak, boxes, box, done, &encode, &server] {
      if (auto h = weak.lock()) {
        auto snapshot = h->update(h->lastInput(), h->lastMedia(), t0, false, encode, server, {});
        if (box) (*boxes).*box = std::move(snapshot);
      }
      ((*boxes).*done).release();
    };
  };
  // The queue is serial, so this empty task returns only after the work queued before it has
  // finished, including the rest of the callback that has just signalled.
  const auto drain = [&] { server.sync([] {}); };

  // The returned snapshot is made before the encode can be delivered, so it must say has_art
  // false. The replay made when the JPEG lands must say true with art_v 1.
  const auto first = update(m1, t0, true, replayInto(&HostBoxes::replay, &HostBoxes::landed));
  if (!boxes->landed.try_acquire_for(kWait)) fails.push_back("encode never landed");
  drain();
  if (!first || boolAt(first, "has_art") != false) fails.push_back("has_art before the encode");
  if (boolAt(boxes->replay, "has_art") != true || intAt(boxes->replay, "art_v") != 1) {
    fails.push_back("replay has_art " + shown(boolAt(boxes->replay, "has_art")) + " v" +
                    shown(intAt(boxes->replay, "art_v")));
  }

  size_t artBytes = 0;
  // The art is read on the server queue, like the other host state, and a missing JPEG counts as 0
  // bytes.
  server.sync([&] { artBytes = host->artJPEG() ? host->artJPEG()->size() : 0; });
  if (artBytes == 0) fails.push_back("no art bytes");

  // Same input, same cover, one second later: only the age has moved, so the unforced update must
  // return nothing.
  if (update(m1, at(1), false, [] {})) fails.push_back("same cover pushed again");

  // Losing the cover is itself a version step, from 1 to 2, so a reader can tell that the image it
  // holds is out of date.
  const auto gone = update(m0, at(2), false, {});
  if (!gone || boolAt(gone, "has_art") != false || intAt(gone, "art_v") != 2) {
    fails.push_back("cover gone v" + shown(intAt(gone, "art_v")));
  }

  std::optional<json> current;
  // Composes from what the host stored, as for a reader who asks between updates. The position was
  // polled at t0, so the age must be 4 s, not the 2 s since the last update.
  server.sync([&] { current = FaceSnapshot::compose(host->lastInput(), host->ledger(), at(4)); });
  const auto currentAge = numberAt(current, "age");
  if (currentAge != 4.0) fails.push_back("current age " + shown(currentAge));

  // Brings the first cover back so that the host holds art again, at version 3, before the cover
  // changes. The wait's result is dropped here; the version 4 expected next depends on this
  // landing.
  update(m1, at(3), false, replayInto(nullptr, &HostBoxes::back));
  (void)boxes->back.try_acquire_for(kWait);
  drain();

  // The change must clear the old art at once, has_art false at version 4, and the new JPEG then
  // lands as version 5. Otherwise the new title would be shown with the previous cover during the
  // encode.
  const auto announced = update(m2, at(5), false, replayInto(&HostBoxes::replay2, &HostBoxes::landed2));
  (void)boxes->landed2.try_acquire_for(kWait);
  drain();
  if (!announced || boolAt(announced, "has_art") != false || intAt(announced, "art_v") != 4) {
    fails.push_back("old sleeve under the new cover: has_art " + shown(boolAt(announced, "has_art")) + " v" +
                    shown(intAt(announced, "art_v")));
  }
  if (boolAt(boxes->replay2, "has_art") != true || intAt(boxes->replay2, "art_v") != 5) {
    fails.push_back("cover-2 landed v" + shown(intAt(boxes->replay2, "art_v")));
  }
  host.reset();
  return artBytes;
}

struct Encoded {
  std::optional<std::vector<uint8_t>> data;
  std::optional<ImageSize> size;
};

// The cap H40 asks of the encoder, fixed here rather than taken from the encoder's own constants.
constexpr int kArtSide = 1280;
constexpr double kArtQuality = 0.72;

// The size is read back from the encoded bytes, not taken from the source image, so it tests what
// the encoder wrote. It stays empty when there are no bytes.
Encoded encodeCover(const ArtEncoder& encode, const Image& image) {
  Encoded e;
  e.data = encode(image, kArtSide, kArtQuality);
  if (e.data) e.size = FaceArt::pixelSize(std::span<const uint8_t>(e.data->data(), e.data->size()));
  return e;
}

std::string wh(const ImageSize& s) {
  return "(w: " + std::to_string(s.width) + ", h: " + std::to_string(s.height) + ")";
}

}  // namespace

// Both groups run even if the first one fails. In the pass text the key count, ledger counts and
// art bytes are live values, while the host versions v2, v4 and v5 are fixed words backed by the
// tests in hostSteps.
Outcome faceSnapshot() {
  std::vector<std::string> fails;
  FaceLedger ledgerL;
  snapshotContract(fails, ledgerL);
  const size_t artBytes = hostSteps(fails);
  if (!fails.empty()) return {false, HarnessText::failures(fails), {}};
  return {true,
          std::to_string(kKeys.size()) +
              " keys, lossless gate (off by default; known source + all-PCM paths), title law, age 1.5 s (clamped; "
              "unpolled 0), ledger a" +
              std::to_string(ledgerL.artV) + "/c" + std::to_string(ledgerL.cutV) + "/m" +
              std::to_string(ledgerL.markV) + ", gate ignores age, host: has_art only after the encode (" +
              std::to_string(artBytes) +
              " B), no re-push, cover gone \u2192 v2, a new cover clears the old at once (v4) then lands (v5)",
          {}};
}

Outcome faceArtCap() { return faceArtCapWith(FaceArt::encodeJPEG); }

// The encoder must be callable, as an empty std::function throws when called. Passing it in lets
// the same limits be tried on an encoder other than FaceArt::encodeJPEG.
Outcome faceArtCapWith(const ArtEncoder& encode) {
  std::vector<std::string> fails;
  std::string figures;
  if (auto big = FaceTestImage::make(3000)) {
    const auto start = std::chrono::steady_clock::now();
    const Encoded e = encodeCover(encode, *big);
    // The time covers the encode and the reading back of the size. It is only reported and never
    // decides the outcome.
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const ImageSize size = e.size.value_or(ImageSize{});
    if (size != ImageSize{1280, 1280}) {
      fails.push_back("size " + std::to_string(size.width) + "x" + std::to_string(size.height));
    }
    const size_t bytes = e.data ? e.data->size() : 0;
    if (bytes < 1 || bytes >= 400000) fails.push_back("bytes " + std::to_string(bytes));
    // A JPEG stream starts with the bytes FF D8. The length test comes first so that a failed or
    // one-byte result is never indexed.
    if (bytes < 2 || (*e.data)[0] != 0xFF || (*e.data)[1] != 0xD8) fails.push_back("not a JPEG");
    char buf[160];
    std::snprintf(buf, sizeof buf, "3000 px \u2192 %dx%d, %zu B, %.0f ms encode", size.width, size.height, bytes, ms);
    figures = buf;
  } else {
    fails.push_back("no 3000 px test image");
  }

  // 1000 * 1280 / 3000 is 426.67, so the expected 427 also pins rounding to nearest; cutting off
  // the fraction would give 426.
  const ImageSize wide = FaceArt::fitted(3000, 1000, kArtSide);
  if (wide != ImageSize{1280, 427}) fails.push_back("fit 3000x1000 " + wh(wide));
  const ImageSize small = FaceArt::fitted(640, 480, kArtSide);
  if (small != ImageSize{640, 480}) fails.push_back("fit upscaled " + wh(small));

  const auto little = FaceTestImage::make(300);
  // A test image that could not be made gives an empty Encoded and is reported as a failed small
  // encode.
  const Encoded e = little ? encodeCover(encode, *little) : Encoded{};
  if (!e.size) fails.push_back("small encode failed");
  else if (*e.size != ImageSize{300, 300}) fails.push_back("small upscaled " + wh(*e.size));

  if (!fails.empty()) return {false, HarnessText::failures(fails), {}};
  return {true, figures + "; 3000x1000 \u2192 1280x427; 300 px kept", {}};
}

Outcome faceBeaconAssets() {
  std::vector<std::string> fails;
  const std::string credential = "qzk";
  const std::string url = FaceBeacon::url("192.168.1.3", 41110, credential);
  if (url != "http://192.168.1.3:41110/face#t=" + credential) fails.push_back("url " + url);
  if (FaceBeacon::url("192.168.1.3", 41110, "") != "http://192.168.1.3:41110/face") fails.push_back("bare url");

  // The art, cut and mark entries are put in on purpose, to show that the frame leaves them out
  // while adding v and face_url.
  const json light = {{"title", "x"}, {"playing", true}, {"art", "BASE64"}, {"cut", "c"}, {"mark", "m"}};
  const std::optional<json> frame = FaceBeacon::frame(url, light);
  if (intAt(frame, "v") != 2 || textAt(frame, "face_url") != url) fails.push_back("frame fields");
  if (frame->contains("art") || frame->contains("cut") || frame->contains("mark")) {
    fails.push_back("heavy field leaked into the beacon");
  }

  const std::string body = FaceSnapshot::json(*frame);
  const std::vector<uint8_t> wire = FaceBeacon::wire(body).value_or(std::vector<uint8_t>{});
  uint32_t prefix = 0;
  // The length is big-endian: a 300-byte body has the prefix 00 00 01 2C and makes 304 bytes on
  // the wire. The casts come before the shifts because a byte promotes to int, and a high first
  // byte shifted by 24 would not fit there.
  if (wire.size() >= 4) prefix = uint32_t(wire[0]) << 24 | uint32_t(wire[1]) << 16 | uint32_t(wire[2]) << 8 | wire[3];
  if (wire.size() != body.size() + 4 || prefix != body.size()) {
    fails.push_back("wire " + std::to_string(wire.size()) + "/" + std::to_string(prefix) + "/" +
                    std::to_string(body.size()));
  }
  // The size test keeps begin() + 4 inside the vector. json::accept only validates, so a malformed
  // body gives false instead of an exception.
  const bool bodyJSON =
      wire.size() >= 4 && json::accept(std::string(wire.begin() + 4, wire.end()));
  if (!bodyJSON) fails.push_back("wire body not JSON");

  const std::vector<std::string> good = {"fonts/fonts.css", "fonts/inter_v20_UcCo3FwrK3iLTcviYwY.woff2", "dolby.png"};
  // Paths that must be refused: among them an absolute one, dot and double-dot segments, an empty
  // segment, a trailing slash, other extensions including one placed after .css, a space, a
  // non-ASCII character and percent-encoded dots.
  const std::vector<std::string> evil = {"",
                                         "/fonts/fonts.css",
                                         "../secret.css",
                                         "fonts/../../x.css",
                                         "fonts/./a.css",
                                         "fonts//a.css",
                                         "fonts/a.css/",
                                         "a.txt",
                                         "fonts/a b.css",
                                         "fonts/a.css.exe",
                                         "\u2026.css",
                                         "fonts/%2e%2e/a.css"};
  for (const auto& path : good) {
    if (!FaceAssets::safeRelative(path)) fails.push_back("refused " + path);
  }
  for (const auto& path : evil) {
    if (FaceAssets::safeRelative(path)) fails.push_back("accepted " + path);
  }

  // The root ends in a slash and the expected result has just one there, so joining must not
  // double it.
  const std::filesystem::path fixtureRoot("/tmp/face-root/");
  const auto resolved = FaceAssets::resolve("fonts/fonts.css", fixtureRoot);
  if (!resolved || resolved->string() != "/tmp/face-root/fonts/fonts.css") fails.push_back("resolve");
  if (FaceAssets::resolve("../x.css", fixtureRoot)) fails.push_back("resolve traversal");

  // The extension is matched without regard to case, and a name without one has no type.
  if (FaceAssets::mimeType("a.woff2") != "font/woff2" || FaceAssets::mimeType("a.PNG") != "image/png" ||
      FaceAssets::mimeType("a")) {
    fails.push_back("mime");
  }

  const auto& root = FaceAssets::root();
  std::error_code ec;
  // The error_code form makes a file system error read as not found instead of throwing out of the
  // check.
  if (!root || !std::filesystem::exists(*root / "fonts" / "fonts.css", ec)) {
    fails.push_back("assets root not found (" + (root ? root->string() : HarnessText::nil()) + ")");
  }

  if (!fails.empty()) return {false, HarnessText::failures(fails), {}};
  std::string last = "-";
  // A path that ends in a slash has an empty filename, so the name is taken from its parent:
  // "/x/web/" gives "web".
  if (root) last = (root->has_filename() ? *root : root->parent_path()).filename().string();
  return {true,
          "frame v2 + face_url, no heavy fields, wire u32be||JSON (" + std::to_string(wire.size()) + " B), " +
              std::to_string(good.size()) + " good / " + std::to_string(evil.size()) + " evil paths, root " + last,
          {}};
}

}  // namespace HarnessChecks
