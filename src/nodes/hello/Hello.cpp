/*
 * Adds a node to the node list and settles its key in one call, and undoes both in another. A
 * hello runs through checks that can refuse it, then the list edit, then the key, so a refusal by
 * the checks leaves the list as it was. Each outcome fills one result, whose JSON form tells that
 * a key was issued but not the key itself. The node list and the stored keys are the state shared
 * by the two calls; both are looked up by the canonical id.
 */
#include "nodes/hello/Hello.hpp"

#include <nlohmann/json.hpp>

#include "nodes/trust/Ids.hpp"
#include "nodes/trust/Keys.hpp"
#include "nodes/list/NodeList.hpp"
#include "nodes/list/Pi.hpp"

namespace NetNode {
namespace {

// Strips ASCII whitespace from both ends and keeps it inside. A name of blanks alone comes out
// empty, which sends hello to its fallback name.
std::string trimmedName(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Shared by the check before the list edit and the malformed outcome after it, so both give the
// same advice.
std::string unparsableKey(const std::string& display, const std::string& path) {
  return display + ": its key file exists but does not parse \u2014 fix or remove " + path + ", then hello again";
}

}  // namespace

nlohmann::json HelloResult::json() const {
  nlohmann::json j = nlohmann::json::object();
  j["ok"] = ok;
  j["uid"] = uid;
  j["host"] = host;
  j["port"] = port;
  j["paired"] = paired;
  j["primary"] = false;
  j["message"] = message;
  // The optional fields are left out when unset, not written as null, so a reader has to test for
  // their presence.
  if (keyHex) j["key_issued"] = true;
  if (hostTime) j["host_time"] = *hostTime;
  if (challenge) j["hello_challenge"] = *challenge;
  if (!refusal.empty()) j["refusal"] = refusal;
  if (movedFrom) j["moved_from"] = *movedFrom;
  if (checkAt) j["check_at"] = *checkAt;
  if (hostTag) j["host_tag"] = *hostTag;
  return j;
}

HelloResult hello(std::string_view uidText, std::string_view name, std::string_view host, uint16_t port,
                  std::optional<bool> zone, std::optional<int64_t> zoneLagMs, std::optional<int64_t> jitterMs,
                  const KeyGrant& grant) {
  const std::string id = canonicalUID(uidText);
  HelloResult r;
  r.uid = id;
  r.host = std::string(host);
  r.port = port;
  // Clears what a success could have set, so a refusal carries no key, proof or move. The id,
  // address and port stay, so the answer still says which hello it is about.
  auto refuse = [&](std::string sentence) {
    r.ok = false;
    r.paired = false;
    r.keyHex.reset();
    r.hostTime.reset();
    r.challenge.reset();
    r.movedFrom.reset();
    r.checkAt.reset();
    r.hostTag.reset();
    r.reannounced = false;
    r.message = std::move(sentence);
    return r;
  };

  if (auto problem = uidProblem(id)) return refuse(*problem);
  if (matchesPiUID(id)) return refuse(optInPiHelloRefusal(id));
  if (!isIPv4Literal(host)) return refuse("the node's address must be an IPv4 literal");
  if (port == 0) return refuse("bad port");
  // A hello without a name keeps the name the list has for the node: the id is only the
  // fallback of a node that never had one.
  std::string display = trimmedName(name);
  if (display.empty()) {
    const auto listed = entry(id);
    display = listed && !listed->name.empty() ? listed->name : withoutPrefix(id);
  }

  // Tested before the list edit, so a node whose key file cannot be used is neither added nor
  // changed.
  if (key(id).kind == KeyState::Kind::unusable) {
    return refuse(unparsableKey(display, effectiveKeysDir() + "/" + id + ".key"));
  }

  // Looked up before the upsert, while the old address and port can still be compared. It also has
  // to precede the local variable entry, which hides the function of that name from there on.
  const auto before = entry(id);
  Entry entry(id, std::string(host), display, port, zone.value_or(false), zoneLagMs.value_or(kDefaultZoneLagMs),
              false, jitterMs);
  // The two flags tell upsert whether the hello gave a zone and a jitter value: an omitted zone is
  // passed as false and would otherwise look like an explicit false.
  ListChange change = upsert(entry, zone.has_value(), jitterMs.has_value());
  if (change.kind == ListChange::Kind::refused) return refuse(change.sentence);
  const bool updated = change.kind == ListChange::Kind::updated;
  const bool moved = updated && before && (before->hostOrIP != host || before->port != port);
  const std::string from = before ? before->hostOrIP + ":" + std::to_string(before->port) : std::string();

  // The grant only decides for a node without a key. One that has a key goes on to mintKey even
  // when pairing is not allowed, and is answered as paired.
  if (!grant.allowed && key(id).kind == KeyState::Kind::absent) {
    r.ok = true;
    r.paired = false;
    r.reannounced = updated;
    r.message = display + " joined the node list, not paired (a node pairs through its pairing handshake, which "
                          "proves the remote's token without sending it) \u2014 it streams unsigned";
    return r;
  }
  KeyIssue issue = mintKey(id, grant.key);
  switch (issue.kind) {
    case KeyIssue::Kind::minted:
      r.ok = true;
      r.paired = true;
      r.keyHex = hexLower(issue.key);
      // A new key starts a new record: no hello under it was taken yet.
      keepHelloRecord(id, issue.key, 0);
      r.reannounced = updated;
      r.message = display + " joined the node list (paired)";
      break;
    // keyHex stays unset, so the answer has no "key_issued" and the node goes on with the key it
    // holds.
    case KeyIssue::Kind::existing:
      r.ok = true;
      r.paired = true;
      r.reannounced = updated;
      if (moved) r.movedFrom = from;
      r.message = moved     ? display + " moved from " + from + " to " + std::string(host) + ":" + std::to_string(port) +
                                " (paired earlier \u2014 it keeps its key)"
                  : updated ? display + " re-announced itself (paired earlier \u2014 it keeps its key)"
                            : display + " joined the node list (paired earlier \u2014 it keeps its key)";
      break;
    case KeyIssue::Kind::malformed:
      r.ok = false;
      r.paired = false;
      r.reannounced = false;
      r.message = unparsableKey(display, issue.text);
      break;
    // Still ok, because the node did get into the list; only the pairing is missing.
    case KeyIssue::Kind::failed:
      r.ok = true;
      r.paired = false;
      r.reannounced = updated;
      r.message = display + " joined the node list but no key could be issued (" + issue.text +
                  ") \u2014 it streams unsigned";
      break;
  }
  return r;
}

// The list entry and the key are dropped independently, so a key left without an entry can still
// be forgotten. It fails only when the list refuses and no key was deleted either.
ForgetResult forget(std::string_view uidText) {
  const std::string id = canonicalUID(uidText);
  // Read before the removal, since the message needs the listed name.
  auto listed = entry(id);
  const std::string display = listed ? listed->name : withoutPrefix(id);
  if (matchesPiUID(id)) return {false, optInPiForgetRefusal(id)};
  ListChange change = remove(id);
  const bool removed = deleteKey(id);
  if (change.kind == ListChange::Kind::refused) {
    if (!removed) return {false, change.sentence};
    return {true, display + ": key forgotten; " + change.sentence};
  }
  std::string message = display + " forgotten";
  if (removed) message += " \u2014 its key is gone; a fresh hello pairs it again";
  return {true, message};
}

}  // namespace NetNode
