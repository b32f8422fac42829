/*
 * Drives the node list, the hello and forget calls, the keys and the Pi's opt-in against an
 * in-memory list and a temporary key folder, and checks both the answers and what they leave
 * behind. Groups A to C set up the lists they need. The steps after them form a chain: most expect
 * the list that an earlier step left, so their order matters and one failure can drag later steps
 * down. Small helpers read the stored text, the key files and the listed ids, so that an answer is
 * held against its effect.
 */
#include "diagnostics/harness/nodes/HarnessChecksNodeHello.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/common/HarnessSupport.hpp"
#include "nodes/hello/Hello.hpp"
#include "nodes/trust/Keys.hpp"
#include "nodes/list/NodeList.hpp"
#include "nodes/list/Pi.hpp"
#include "nodes/link/Tier.hpp"
#include "nodes/link/Zone.hpp"
#include "platform/net/Endpoint.hpp"
#include "remote/RemoteServer.hpp"

namespace HarnessChecks {

using HarnessSelfTest::Outcome;
using HarnessText::verdict;
using NetNode::Entry;
using NetNode::ListChange;
using NetNode::PiRowControl;

namespace {

namespace fs = std::filesystem;
using Uids = std::vector<std::string>;

// One node in two spellings: the checks expect an id to mean the same node whatever its case.
constexpr char kPi[] = "net:twk-node";
constexpr char kPiUpper[] = "NET:TWK-NODE";

bool has(std::string_view text, std::string_view fragment) { return text.find(fragment) != std::string_view::npos; }
bool refused(const ListChange& c) { return c.kind == ListChange::Kind::refused; }
bool added(const ListChange& c) { return c.kind == ListChange::Kind::added; }
bool updated(const ListChange& c) { return c.kind == ListChange::Kind::updated; }

Entry hand(std::string uid, std::string host, std::string name, uint16_t port = NetNode::kDefaultNodePort,
           bool zone = false) {
  return Entry(std::move(uid), std::move(host), std::move(name), port, zone);
}

NetNode::HelloResult hello(std::string_view uid, std::string_view name, std::string_view host,
                           uint16_t port = NetNode::kDefaultNodePort, std::optional<bool> zone = std::nullopt,
                           std::optional<int64_t> lagMs = std::nullopt) {
  return NetNode::hello(uid, name, host, port, zone, lagMs, std::nullopt);
}

// Keeps the order of the list, so a comparison with a Uids literal checks the places as well as
// the members.
Uids uids() {
  Uids out;
  for (const auto& e : NetNode::configuredNodes()) out.push_back(e.uid);
  return out;
}

// True for an absent key alone; a key file whose content is no key counts as unusable and gives
// false.
bool noKey(std::string_view uid) { return NetNode::key(uid).kind == NetNode::KeyState::Kind::absent; }

// 64 hex digits spell the 32 bytes of a key. A reply without a key, such as that to a repeated
// hello, gives false.
bool freshKey(const NetNode::HelloResult& h) { return h.keyHex && h.keyHex->size() == 64; }

// The key on file equals the bytes of the given hex.
bool keyOnFileIs(std::string_view uid, const std::optional<std::string>& hex) {
  if (!hex) return false;
  const auto bytes = NetNode::parseKeyHex(*hex);
  return bytes && NetNode::key(uid) == NetNode::KeyState::present(*bytes);
}

// Gives nothing for a missing path or a file that does not open, which tells a lost file apart
// from an empty one.
std::optional<std::string> readOptionalText(const std::optional<std::string>& path) {
  if (!path) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The mask keeps the permission bits and drops the file type, so the result compares directly with
// 0600 or 0700. A failed stat gives -1, which equals no mode.
int modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// Sorted, because a directory is read in no fixed order and two listings are compared with ==. A
// folder that cannot be opened gives an empty list.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The run of the check: the in-memory store and the key folder, installed in this order (the
// seams are put back in the reverse order before the folder goes).
class Run {
 public:
  // Clears the key and list overrides, so that keys come from the key folder and the list from the
  // store, then points the key folder into the temporary one.
  explicit Run(const fs::path& folder)
      : folder_(folder), keysDir_((folder / "nodes").string()) {
    keys_.set(std::nullopt);
    list_.set(std::nullopt);
    keysDirSeam_.set(keysDir_);
  }

  Outcome operator()();

 private:
  std::optional<std::string> text() const { return store_.text(); }
  void setText(std::optional<std::string> t) { store_.setText(std::move(t)); }
  // Puts a list in place without hello or upsert, which would refuse some of the lists needed
  // here, such as one with the Pi in it.
  void setList(const std::vector<Entry>& entries) { store_.setText(NetNode::serializeHosts(entries)); }
  // Reads the stored text itself rather than configuredNodes. Absent text and a stored empty list
  // both give an empty result; checks that care about the difference look at text().
  std::vector<Entry> storedList() const {
    const auto t = text();
    if (!t || NetNode::storedListIsEmpty(*t)) return {};
    return NetNode::parseHosts(t);
  }
  bool emptyStart() const { return !text() && storedList().empty() && NetNode::configuredNodes().empty(); }

  bool piRefused();
  std::pair<bool, std::string> groupA();
  std::pair<bool, std::string> groupB();
  std::pair<bool, std::string> groupC();
  bool upsertStep();
  bool removeStep();
  bool helloMiss();
  bool refusals();
  bool forgetStep();
  bool lanLaw();
  bool hygiene();
  bool caseLaw();
  bool primaryUntouched();
  bool unsafeIds();

  fs::path folder_;
  std::string keysDir_;
  HostsStoreSeam store_;
  KeysDirSeam keysDirSeam_;
  KeyOverrideSeam keys_;
  HostsOverrideSeam list_;
  NetNode::Tier tier_{6, true, true};
};

// Tries hello, forget, upsert and remove on the Pi in both spellings, then wants the stored text
// unchanged and no key for the Pi. Group A calls it with a phone listed, with "[]" and with no
// text. The wording of forget is judged when it refuses, the answer of remove for the upper-case
// spelling.
bool Run::piRefused() {
  const auto before = text();
  bool ok = true;
  for (const char* form : {kPi, kPiUpper}) {
    const auto h = hello(form, "Pi", "10.0.0.9");
    ok = ok && !h.ok && !h.keyHex && (has(h.message, "opt-in") || has(h.message, "primary"));
    const auto f = NetNode::forget(form);
    if (!f.ok) ok = ok && (has(f.message, "opt-in") || has(f.message, "primary"));
    const auto u = NetNode::upsert(hand(form, "10.0.0.9", "Pi"), true, true);
    ok = ok && refused(u) && has(u.sentence, "opt-in");
    const auto r = NetNode::remove(form);
    if (std::string_view(form) == kPiUpper) ok = ok && refused(r) && has(r.sentence, "opt-in");
  }
  return ok && text() == before && noKey(kPi);
}

// Takes the store from no text through the first hello, zone edits, the last forget and a new
// pairing, then clears it again for group B.
std::pair<bool, std::string> Run::groupA() {
  const bool a1 = emptyStart();

  // A2: every edit of an empty list is refused and writes nothing.
  bool writers = a1;
  // Looks at the answer and at the store separately, since an edit could report a refusal and
  // still write. Text that was written is printed and cleared, so the next edit meets an empty
  // store again and is judged on its own.
  const auto writer = [&](const char* label, const ListChange& change) {
    if (!refused(change)) {
      std::printf("H33 empty-store writer wrote: %s\n", label);
      writers = false;
    }
    if (const auto t = text()) {
      std::printf("H33 empty-store writer stored: %s \u2192 %s\n", label, t->c_str());
      writers = false;
      setText(std::nullopt);
    }
  };
  writer("setJitter Pi", NetNode::setJitter(kPi, 0));
  writer("setJitter phone", NetNode::setJitter("net:phone", 0));
  writer("setZone Pi", NetNode::setZone(kPi, true, std::nullopt, std::nullopt));
  writer("setZone phone", NetNode::setZone("net:phone", true, std::nullopt, std::nullopt));
  writer("remove unknown", NetNode::remove("net:zzz"));
  writer("upsert Pi", NetNode::upsert(hand(kPi, "10.0.0.9", "Pi"), true, true));
  std::fflush(stdout);

  // A3: the first hello makes the list.
  const auto first = hello("phone", "S23", "192.168.1.42");
  // The && chain compares uids() before it indexes the first node, so an empty list ends the chain
  // instead of being read past its end.
  bool fresh = first.ok && first.paired && !first.reannounced && freshKey(first) && a1 &&
               uids() == Uids{"net:phone"} && NetNode::configuredNodes()[0].hostOrIP == "192.168.1.42" &&
               !NetNode::primaryUID() && !NetNode::isOnlyOptInPi();
  {
    // With exceptions switched off, nlohmann's parse turns bad text into a discarded value, for
    // which is_array is false; the check then fails instead of throwing.
    const auto parsed = nlohmann::json::parse(text().value_or(""), nullptr, false);
    fresh = fresh && parsed.is_array() && parsed.size() == 1 && parsed[0].is_object() &&
            parsed[0].contains("uid") && parsed[0]["uid"] == "net:phone";
  }

  // A4: zone edits of the head node; the listed Pi is never a zone.
  const auto phoneText = text();
  // Kept because the edits below write to the store; the phone's text is put back after each part.
  const auto phoneList = storedList();
  // The sole node of the list may become a zone and stop being one. A lag handed over together
  // with false does not keep it a zone.
  bool headZone = updated(NetNode::setZone("net:phone", true, 300, std::nullopt)) && NetNode::isZone("net:phone") &&
                  NetNode::entry("net:phone") && NetNode::entry("net:phone")->zoneLagMs == 300;
  headZone = headZone && updated(NetNode::setZone("net:phone", false, 400, std::nullopt)) &&
             !NetNode::isZone("net:phone");
  setText(phoneText);
  // The Pi goes in behind the phone, so it must be primary by its id and not by its place. A zone
  // edit of the Pi has to fail while the same edit of the phone still works.
  std::vector<Entry> withPi = storedList();
  withPi.push_back(hand(kPi, "twk-node", "Pi"));
  setList(withPi);
  const auto piZone = NetNode::setZone(kPi, true, std::nullopt, std::nullopt);
  headZone = headZone && refused(piZone) && has(piZone.sentence, "primary") &&
             updated(NetNode::setZone("net:phone", true, std::nullopt, std::nullopt)) &&
             NetNode::isZone("net:phone") && NetNode::primaryUID() == kPi;
  setText(phoneText);
  headZone = headZone && storedList() == phoneList;

  const bool listed = piRefused();

  // A6: forgetting the last node leaves "[]".
  const auto phonePath = NetNode::keyFilePath("net:phone");
  std::error_code ec;
  // Forgetting must take the key file along with the entry. It leaves the text "[]", not absent
  // text, so the refusals are tried on both states next.
  const bool last = NetNode::forget("net:phone").ok && text() == "[]" && storedList().empty() &&
                    NetNode::configuredNodes().empty() && noKey("net:phone") && phonePath &&
                    !fs::exists(*phonePath, ec);
  const bool emptyArray = piRefused();
  setText(std::nullopt);
  const bool absent = piRefused() && !text();

  // The first key went with forget, so the same phone pairs as a new node and must get a different
  // key. The old key coming back would mean that forget had not removed it.
  const auto again = hello("phone", "S23", "192.168.1.44");
  const bool rePair = again.ok && again.paired && !again.reannounced && freshKey(again) &&
                      again.keyHex != first.keyHex && keyOnFileIs("net:phone", again.keyHex) &&
                      uids() == Uids{"net:phone"};
  const bool close = NetNode::forget("phone").ok && text() == "[]" && noKey("net:phone");
  setText(std::nullopt);

  const bool pass = writers && fresh && headZone && listed && last && emptyArray && absent && rePair && close;
  return {pass, "fresh " + verdict(fresh) + "/empty writers " + verdict(writers) + "/head zone " + verdict(headZone) +
                    "/listed " + verdict(listed) + "/last " + verdict(last) + "/[] " + verdict(emptyArray) +
                    "/absent " + verdict(absent) + "/re-pair " + verdict(rePair)};
}

// A node that announces itself as a zone is one even at the head of the list, and none of these
// zones becomes primary. Zones get the light form of the tier, while the Pi as primary keeps the
// tier unchanged.
std::pair<bool, std::string> Run::groupB() {
  const NetNode::Tier light = tier_.light();
  const auto zoneLight = [&](const char* uid) { return NetNode::zoneTier(tier_, NetNode::entry(uid)) == light; };

  const auto tv = hello("tv", "TV", "192.168.1.60", NetNode::kDefaultNodePort, true, 400);
  const auto tvEntry = NetNode::entry("net:tv");
  const auto stored = storedList();
  const bool freshZone = tv.ok && !NetNode::primaryUID() && tvEntry && tvEntry->zone && tvEntry->zoneLagMs == 400 &&
                         !stored.empty() && stored[0].zone && NetNode::isZone("net:tv") && zoneLight("net:tv") &&
                         !has(tv.message, "primary");

  const auto zb = hello("zb", "ZB", "192.168.1.61", NetNode::kDefaultNodePort, true, 400);
  const bool second = zb.ok && !NetNode::primaryUID() && NetNode::isZone("net:zb") && zoneLight("net:zb") &&
                      uids() == Uids{"net:tv", "net:zb"};

  // The lag changes from 400 to 600 while id and address stay: the known entry must take the new
  // lag and remain a zone, and the other zone must remain one too.
  const auto tv2 = hello("tv", "TV", "192.168.1.60", NetNode::kDefaultNodePort, true, 600);
  const bool reHello = tv2.ok && tv2.reannounced && NetNode::isZone("net:tv") && NetNode::entry("net:tv") &&
                       NetNode::entry("net:tv")->zoneLagMs == 600 && NetNode::isZone("net:zb");

  // The head of the list goes and the other zone moves up. It must stay a zone on the light tier
  // and not become primary by inheriting the first place.
  const bool noPromotion = NetNode::forget("tv").ok && !NetNode::primaryUID() && NetNode::entry("net:zb") &&
                           NetNode::isZone("net:zb") && zoneLight("net:zb");
  const bool forgotZb = NetNode::forget("zb").ok;

  // Two zones written straight into the store, without a hello: the first place must not turn a
  // flagged zone into the primary here either.
  const Entry p0 = hand("net:p0", "10.0.0.1", "P", NetNode::kDefaultNodePort, true);
  const Entry q = hand("net:q", "10.0.0.2", "Q", NetNode::kDefaultNodePort, true);
  setList({p0, q});
  const bool handZones = !NetNode::primaryUID() && NetNode::isZone("net:p0") && NetNode::isZone("net:q") &&
                         zoneLight("net:p0");

  // The Pi's entry carries the zone flag too. As primary it must still not count as a zone and
  // must keep the full tier, whatever the flag says.
  const Entry pi = hand(kPi, "twk-node", "Pi", NetNode::kDefaultNodePort, true);
  setList({pi, q});
  const bool piFirst = NetNode::primaryUID() == kPi && NetNode::isPrimary(kPiUpper) && !NetNode::isZone(kPi) &&
                       NetNode::isZone("net:q") && NetNode::zoneTier(tier_, NetNode::entry(kPi)) == tier_ &&
                       zoneLight("net:q");
  // The same two entries the other way round: the roles must not follow the order.
  setList({q, pi});
  const bool piSecond = NetNode::primaryUID() == kPi && !NetNode::isZone(kPi) && NetNode::isZone("net:q") &&
                        !NetNode::isPrimary("net:q");
  setText(std::nullopt);

  const bool pass = freshZone && second && reHello && noPromotion && handZones && piFirst && piSecond && forgotZb &&
                    noKey("net:tv") && noKey("net:zb");
  return {pass, "fresh zone " + verdict(freshZone) + "/second " + verdict(second) + "/re-hello " + verdict(reHello) +
                    "/no promotion " + verdict(noPromotion) + "/hand " + verdict(handZones) + "/Pi first " +
                    verdict(piFirst) + "/Pi second " + verdict(piSecond)};
}

// Follows the row through its three states: optIn while no Pi is listed, optOut when the row can
// take the Pi off again, none when the row has no say. The store is not cleared at the end;
// upsertStep replaces its content.
std::pair<bool, std::string> Run::groupC() {
  const Entry setupPi = NetNode::optInPiEntry();

  // C1: the row adds the Pi ahead of a self-registered phone; a second opt-in changes nothing.
  bool optIn = NetNode::piRowControl() == PiRowControl::optIn && hello("phone", "S23", "192.168.1.42").ok;
  const auto phone = NetNode::entry("net:phone");
  const auto phoneKey = NetNode::key("net:phone");
  const auto piHello = hello(kPi, "Pi", "10.0.0.9");
  optIn = optIn && phone && NetNode::piRowControl() == PiRowControl::optIn && !piHello.ok &&
          has(piHello.message, "Look for a Pi node");
  NetNode::optInPiNode();
  const auto optText = text();
  NetNode::optInPiNode();
  const auto list = NetNode::configuredNodes();
  // Opting in puts the Pi in front and must leave the phone's entry and key as they were. The Pi
  // gets no key by it, and isOnlyOptInPi is false because the phone is listed as well.
  optIn = optIn && uids() == Uids{kPi, "net:phone"} && list.front() == setupPi && phone && list.back() == *phone &&
          NetNode::primaryUID() == kPi && !NetNode::isPrimary("net:phone") && NetNode::key("net:phone") == phoneKey &&
          noKey(kPi) && !NetNode::isOnlyOptInPi() && text() == optText;

  // C2: the row offers to stop; the Pi cannot be forgotten.
  const auto forgetPi = NetNode::forget(kPi);
  // Read before the opt-out: forget has to point to the row instead of removing the Pi, and the
  // unchanged text shows that the refusal wrote nothing.
  const bool stopAdvice = NetNode::piRowControl() == PiRowControl::optOut && !forgetPi.ok &&
                          has(forgetPi.message, "Stop looking") && text() == optText;
  NetNode::optOutPiNode();

  // Taking the Pi off must give back the earlier list, down to the phone's entry and key; with
  // another key on file the phone's own copy would no longer match.
  const bool optOut = phone && storedList() == std::vector<Entry>{*phone} && NetNode::key("net:phone") == phoneKey &&
                      NetNode::piRowControl() == PiRowControl::optIn && !NetNode::primaryUID();

  // C4: the other way round.
  NetNode::forget("phone");
  // Forgetting the last node leaves "[]", so the text is cleared to begin from an absent list.
  setText(std::nullopt);
  NetNode::optInPiNode();
  bool reverse = NetNode::configuredNodes() == std::vector<Entry>{setupPi} && NetNode::primaryUID() == kPi &&
                 hello("phone", "S23", "192.168.1.42").ok;
  const auto phoneKey2 = NetNode::key("net:phone");
  const auto forgetPi2 = NetNode::forget(kPi);
  reverse = reverse && NetNode::piRowControl() == PiRowControl::optOut && !forgetPi2.ok &&
            has(forgetPi2.message, "Stop looking");
  NetNode::optOutPiNode();
  reverse = reverse && uids() == Uids{"net:phone"} && !NetNode::primaryUID() && NetNode::key("net:phone") == phoneKey2;

  // C5: a lone hand-listed Pi can be stopped.
  NetNode::forget("phone");
  // Has the Pi's id but is not the entry that the setup makes, which isSetupMadePi confirms
  // further down.
  const Entry soundbar = hand(kPi, "quill-node", "Samsung Q700C soundbar \u00b7 Pi node");
  setList({soundbar});
  bool lonePi = NetNode::piRowControl() == PiRowControl::optOut;
  NetNode::optOutPiNode();
  // Stopping a lone Pi leaves no text at all, unlike forget, which leaves "[]" after the last
  // node.
  lonePi = lonePi && !text() && NetNode::piRowControl() == PiRowControl::optIn;

  // C6: a hand-edited Pi among others belongs to its owner.
  setList({soundbar, hand("net:s23-bf4aee", "192.168.1.7", "SM-S918B")});
  bool owner = NetNode::piRowControl() == PiRowControl::none;
  const auto ownerText = text();
  NetNode::optInPiNode();
  owner = owner && text() == ownerText;
  NetNode::optOutPiNode();
  owner = owner && text() == ownerText && !NetNode::forget(kPi).ok && !NetNode::isSetupMadePi(soundbar) &&
          NetNode::isSetupMadePi(setupPi);

  // C7: the list override shows no row.
  list_.set(std::vector<Entry>{setupPi});
  bool close = NetNode::piRowControl() == PiRowControl::none;
  list_.set(std::nullopt);
  close = close && noKey("net:phone");

  const bool pass = optIn && stopAdvice && optOut && reverse && lonePi && owner && close;
  return {pass, "opt-in " + verdict(optIn) + "/stop advice " + verdict(stopAdvice) + "/opt-out " + verdict(optOut) +
                    "/reverse " + verdict(reverse) + "/lone Pi " + verdict(lonePi) + "/owner " + verdict(owner)};
}

bool Run::upsertStep() {
  const Entry setupPi = NetNode::optInPiEntry();
  // Replaces the two-node list that group C leaves in the store. The list built from here on is
  // handed from step to step.
  setText("[]");
  NetNode::optInPiNode();
  bool ok = NetNode::configuredNodes() == std::vector<Entry>{setupPi} && NetNode::isOnlyOptInPi() &&
            NetNode::primaryUID() == kPi;
  // The id "c" comes without its prefix and must be listed as "net:c". New nodes go to the end,
  // behind the Pi.
  ok = ok && added(NetNode::upsert(hand("net:b", "192.168.1.20", "B"), true, true)) &&
       added(NetNode::upsert(hand("c", "192.168.1.30", "C", 41101), true, true));
  auto list = NetNode::configuredNodes();
  ok = ok && uids() == Uids{kPi, "net:b", "net:c"} && list[0] == setupPi && !NetNode::isOnlyOptInPi() &&
       list[2].port == 41101 && list[2].hostOrIP == "192.168.1.30";
  // The id is known, so host, name and port are replaced in place; an entry moved to the end would
  // fail the order in uids().
  ok = ok && updated(NetNode::upsert(hand("b", "192.168.1.21", "B2", 41102), true, true));
  list = NetNode::configuredNodes();
  ok = ok && uids() == Uids{kPi, "net:b", "net:c"} && list[1].hostOrIP == "192.168.1.21" && list[1].name == "B2" &&
       list[1].port == 41102;
  // Upsert must not change a Pi that is already listed, neither its address nor its name or port.
  ok = ok && refused(NetNode::upsert(hand(kPi, "10.0.0.9", "X", 1), true, true)) &&
       NetNode::configuredNodes() == list;
  // Writing and reading back must give an equal list, or saving alone would alter it. The step
  // leaves the Pi, b and c.
  return ok && NetNode::parseHosts(NetNode::serializeHosts(list)) == list;
}

// Removes c, given without its prefix, and wants the refusals for the Pi and for an unknown id to
// change nothing. helloMiss builds on the Pi and b that remain.
bool Run::removeStep() {
  const bool ok = updated(NetNode::remove("c"));
  const bool piRefusedRemove = refused(NetNode::remove(kPi));
  const bool unknown = refused(NetNode::remove("net:zzz"));
  return ok && piRefusedRemove && unknown && uids() == Uids{kPi, "net:b"};
}

// A hello from an unknown node lists it, makes a key, files it and returns it. File, reply and
// NetNode::key must agree on the same 32 bytes, or node and host would hold different keys.
bool Run::helloMiss() {
  const auto h = hello("phone", " S23 ", "192.168.1.42");
  bool ok = h.ok && h.paired && !h.reannounced && h.uid == "net:phone" && h.host == "192.168.1.42" && freshKey(h);
  const auto path = NetNode::keyFilePath("net:phone");
  const auto fileText = readOptionalText(path);
  const auto parsed = fileText ? NetNode::parseKeyHex(*fileText) : std::nullopt;
  ok = ok && parsed && parsed->size() == 32 && h.keyHex && NetNode::hexLower(*parsed) == *h.keyHex &&
       NetNode::key("net:phone") == NetNode::KeyState::present(*parsed);
  // The key file and its folder must be open to their owner alone.
  ok = ok && path && modeOf(*path) == 0600 && modeOf(keysDir_) == 0700;
  ok = ok && has(h.message, "S23") && has(h.message, "(paired)");
  // A known node that has a key is updated without getting the key again. The file must keep its
  // text: a key made anew here would not reach the node, as the reply carries none.
  const auto again = hello("net:phone", "S23", "192.168.1.43", 41103);
  ok = ok && again.ok && again.paired && again.reannounced && !again.keyHex && readOptionalText(path) &&
       readOptionalText(path) == fileText;
  return ok && uids() == Uids{kPi, "net:b", "net:phone"};
}

// Refusals that must leave the list as it was: the Pi, whose JSON answer says ok false and has no
// key_hex, a host name in place of an address, and a blank id.
bool Run::refusals() {
  const auto before = NetNode::configuredNodes();
  const auto pi = hello(kPi, "x", "10.0.0.9");
  const auto answer = pi.json();
  bool ok = !pi.ok && has(pi.message, "primary") && !answer.contains("key_hex") && answer.contains("ok") &&
            answer["ok"] == false;
  ok = ok && !hello("tv", "TV", "tv.local").ok && !hello("  ", "TV", "10.0.0.5").ok;
  const auto badPath = NetNode::keyFilePath("net:bad");
  std::error_code ec;
  // The folder is there already if helloMiss filed a key; creating it here lets the next write
  // work even after that step failed.
  fs::create_directories(keysDir_, ec);
  if (badPath) std::ofstream(*badPath, std::ios::binary | std::ios::trunc) << "not a key\n";
  // The file just written holds no key. The hello must refuse and name the file rather than write
  // a new key over it, so the key still reads as unusable afterwards.
  const auto bad = hello("bad", "Bad", "10.0.0.6");
  ok = ok && badPath && !bad.ok && has(bad.message, *badPath);
  return ok && NetNode::key("net:bad").kind == NetNode::KeyState::Kind::unusable &&
         NetNode::configuredNodes() == before;
}

// The phone's entry and key file go together, and a second forget of the phone fails. The node bad
// is not listed and has just its unusable file; forget clears that too, after which the hello
// refused in the step before succeeds with a new key. Leaves the Pi, b and bad.
bool Run::forgetStep() {
  const auto phonePath = NetNode::keyFilePath("net:phone");
  std::error_code ec;
  bool ok = NetNode::forget("phone").ok && uids() == Uids{kPi, "net:b"} && phonePath &&
            !fs::exists(*phonePath, ec) && noKey("net:phone");
  const auto pi = NetNode::forget(kPi);
  ok = ok && !pi.ok && has(pi.message, "primary") && !NetNode::forget("net:phone").ok;
  ok = ok && NetNode::forget("net:bad").ok && noKey("net:bad");
  const auto bad = hello("bad", "Bad", "10.0.0.6");
  return ok && bad.ok && keyOnFileIs("net:bad", bad.keyHex) && uids() == Uids{kPi, "net:b", "net:bad"};
}

bool Run::lanLaw() {
  bool ok = true;
  for (const char* lan : {"192.168.1.5", "10.0.0.1", "172.16.0.1", "172.31.255.1", "127.0.0.1", "169.254.1.1"}) {
    ok = ok && RemoteServer::isLAN(lan);
  }
  for (const char* far : {"172.32.0.1", "8.8.8.8", "192.169.0.1", "::1", ""}) ok = ok && !RemoteServer::isLAN(far);
  std::array<uint8_t, 16> mapped{};
  // Ten zero bytes followed by two of 0xff mark an IPv4 address carried in IPv6. The last four
  // bytes, 10, 0, 0 and 4, must come out as 10.0.0.4.
  mapped[10] = mapped[11] = 0xff;
  mapped[12] = 10, mapped[15] = 4;
  // The link-local address fe80::1 carries no IPv4 address, so it must give nothing, as must an
  // endpoint that is a host name.
  std::array<uint8_t, 16> linkLocal{};
  linkLocal[0] = 0xfe, linkLocal[1] = 0x80, linkLocal[15] = 1;
  return ok && RemoteServer::remoteIPv4(Endpoint::ipv4({192, 168, 1, 77}, 5)) == "192.168.1.77" &&
         RemoteServer::remoteIPv4(Endpoint::ipv6(mapped, 5)) == "10.0.0.4" &&
         !RemoteServer::remoteIPv4(Endpoint::ipv6(linkLocal, 5)) &&
         !RemoteServer::remoteIPv4(Endpoint::hostName("twk-node.local", 5));
}

// rfind from position 0 tests for a prefix: key paths must begin with the temporary folder. Text
// in the in-memory store shows that the edits before this step arrived there.
bool Run::hygiene() {
  const auto path = NetNode::keyFilePath("net:x");
  return path && path->rfind(folder_.string(), 0) == 0 && text().has_value();
}

// b was listed by upsert and has no key yet, so the hello from "B" is a re-announcement that still
// hands one out. "NET:b" then meets the same entry, changes its host and gets no key. The forget
// leaves the Pi and bad for the last steps.
bool Run::caseLaw() {
  const auto b = hello("B", "B-again", "192.168.1.22");
  const auto b2 = hello("NET:b", "", "192.168.1.23");
  const auto list = NetNode::configuredNodes();
  const bool meet = b.ok && b.uid == "net:b" && b.reannounced && b.keyHex && b2.ok && b2.uid == "net:b" &&
                    b2.reannounced && !b2.keyHex && uids() == Uids{kPi, "net:b", "net:bad"} &&
                    list[1].hostOrIP == "192.168.1.23";
  const bool gone = NetNode::forget("B").ok && uids() == Uids{kPi, "net:bad"} && noKey("net:b");
  return meet && gone;
}

// The key is minted directly, since a hello gives the Pi none. It must outlast the refused forgets
// and the refused hello, in either case and with or without the prefix.
bool Run::primaryUntouched() {
  const auto minted = NetNode::mintKey(kPi);
  bool ok = minted.kind == NetNode::KeyIssue::Kind::minted &&
            NetNode::key(kPi) == NetNode::KeyState::present(minted.key);
  const auto plain = NetNode::forget(kPi);
  const auto bare = NetNode::forget("TWK-NODE");
  ok = ok && !plain.ok && has(plain.message, "primary") && !NetNode::forget(kPiUpper).ok && !bare.ok &&
       has(bare.message, "primary");
  const auto h = hello("TWK-NODE", "x", "10.0.0.9");
  const auto list = NetNode::configuredNodes();
  return ok && !h.ok && has(h.message, "primary") && NetNode::key(kPi) == NetNode::KeyState::present(minted.key) &&
         !list.empty() && list.front() == NetNode::optInPiEntry();
}

bool Run::unsafeIds() {
  // Removes the key that the step before minted, ahead of the first listing, so the two listings
  // can differ through the refused ids alone.
  NetNode::deleteKey(kPi);
  const auto before = listing(keysDir_);
  const auto slash = hello("a/b", "x", "10.0.0.7");
  // The length is given because a string made from the literal alone would end at the NUL and
  // become the id "a".
  const auto nul = hello(std::string("a\0b", 3), "x", "10.0.0.7");
  const auto longId = hello(std::string(200, 'x'), "x", "10.0.0.7");
  bool ok = !slash.ok && has(slash.message, "\"/\"") && !nul.ok && has(nul.message, "control") && !longId.ok &&
            has(longId.message, "128");
  ok = ok && refused(NetNode::upsert(hand("c/d", "10.0.0.8", "CD"), true, true));
  const auto after = listing(keysDir_);
  ok = ok && uids() == Uids{kPi, "net:bad"} && after == before;
  // Looks for the NUL id both percent-encoded and raw among the file names, whatever the
  // comparison of the listings said.
  for (const auto& name : after) ok = ok && !has(name, "%00") && !has(name, std::string_view("a\0b", 3));
  return ok;
}

// Stores each result before combining them. With the calls inside the && chain, one failure would
// skip the remaining steps, and the report could not give a verdict for each.
Outcome Run::operator()() {
  const auto [a, pieceA] = groupA();
  const auto [b, pieceB] = groupB();
  const auto [c, pieceC] = groupC();
  const bool d1 = upsertStep();
  const bool d2 = removeStep();
  const bool d3 = helloMiss();
  const bool d4 = refusals();
  const bool d5 = forgetStep();
  const bool d6 = lanLaw();
  const bool d7 = hygiene();
  const bool d8 = caseLaw();
  const bool d9 = primaryUntouched();
  const bool d10 = unsafeIds();
  using HarnessText::groupVerdict;
  const bool pass = a && b && c && d1 && d2 && d3 && d4 && d5 && d6 && d7 && d8 && d9 && d10;
  return {pass,
          "fresh host " + groupVerdict(a, pieceA) + ", anchor law " + groupVerdict(b, pieceB) + ", Pi row " +
              groupVerdict(c, pieceC) + ", upsert " + verdict(d1) + ", remove " + verdict(d2) + ", hello/miss " +
              verdict(d3) + ", refusals " + verdict(d4) + ", forget " + verdict(d5) + ", LAN/peer law " +
              verdict(d6) + ", hygiene " + verdict(d7) + ", uid case law " + verdict(d8) + ", primary untouched " +
              verdict(d9) + ", unsafe ids " + verdict(d10),
          {}};
}

}  // namespace

// Without its folder the check fails with the folder's refusal and installs no seam. Run is
// declared after the folder, so it is destroyed first, while the key folder still exists.
Outcome nodeHelloForget() {
  HarnessTempFolder folder = HarnessTempFolder::processNamed("twk-h33-");
  if (!folder.ready()) return {false, folder.refusal(), {}};
  Run run(folder.path());
  return run();
}

}  // namespace HarnessChecks
