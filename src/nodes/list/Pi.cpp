/*
 * Puts one fixed entry into the stored node list, takes it out again, and answers which listed
 * node is the primary. Questions about the primary read the calling thread's pin or
 * configuredNodes(), so they follow an override. Both edits and the row's state work on the stored
 * list, and the row offers nothing while an override is set. Each edit hands the StoredList it
 * read to writeStoredList, which needs the old text to keep a damaged list.
 */
#include "nodes/list/Pi.hpp"

#include "nodes/trust/Ids.hpp"

namespace NetNode {

Entry optInPiEntry() {
  return Entry(kPiUID, kPiHost, kPiName, kDefaultNodePort, false, kDefaultZoneLagMs, false, std::nullopt);
}

bool matchesPiUID(std::string_view uid) { return equalsIgnoringCase(normalizedUID(uid), kPiUID); }

std::optional<std::string> primaryUID() {
  // A null pointer means no pin; a pinned list without a primary gives an empty optional, returned
  // without parsing again.
  if (const std::optional<std::string>* pinned = pinnedPrimaryUID()) return *pinned;
  for (const auto& e : configuredNodes()) {
    if (matchesPiUID(e.uid)) return e.uid;
  }
  return std::nullopt;
}

bool isPrimary(std::string_view uid) {
  auto primary = primaryUID();
  return primary && (*primary == uid || equalsIgnoringCase(*primary, uid));
}

void optInPiNode() {
  StoredList stored = readStoredList();
  for (const auto& e : stored.entries) {
    if (matchesPiUID(e.uid)) return;
  }
  std::vector<Entry> entries;
  entries.reserve(stored.entries.size() + 1);
  // Goes first; the entries already stored follow in their order.
  entries.push_back(optInPiEntry());
  entries.insert(entries.end(), stored.entries.begin(), stored.entries.end());
  writeStoredList(stored, entries);
}

void optOutPiNode() {
  if (piRowControl() != PiRowControl::optOut) return;
  StoredList stored = readStoredList();
  if (isOnlyOptInPi()) {
    writeStoredList(stored, std::nullopt);
    return;
  }
  std::vector<Entry> rest;
  // Drops every matching entry, so duplicates go too.
  for (const auto& e : stored.entries) {
    if (!matchesPiUID(e.uid)) rest.push_back(e);
  }
  if (rest.empty()) writeStoredList(stored, std::nullopt);
  else writeStoredList(stored, rest);
}

PiRowControl piRowControl() {
  if (hostsOverride()) return PiRowControl::none;
  return piRowControl(readStoredList().entries);
}

PiRowControl piRowControl(const std::vector<Entry>& entries) {
  if (entries.empty()) return PiRowControl::optIn;
  const Entry* pi = nullptr;
  for (const auto& e : entries) {
    if (matchesPiUID(e.uid)) {
      pi = &e;
      break;
    }
  }
  if (!pi) return PiRowControl::optIn;
  // Alone, the entry may go even when edited by hand; beside others, one with port 41101 gives
  // none.
  if (entries.size() == 1) return PiRowControl::optOut;
  return isSetupMadePi(*pi) ? PiRowControl::optOut : PiRowControl::none;
}

// Zone, lag and jitter are not compared, so changing those keeps the entry removable.
bool isSetupMadePi(const Entry& entry) {
  return matchesPiUID(entry.uid) && entry.hostOrIP == kPiHost && entry.name == kPiName &&
         entry.port == kDefaultNodePort;
}

bool isOnlyOptInPi() {
  if (hostsOverride()) return false;
  auto entries = readStoredList().entries;
  return entries.size() == 1 && (entries[0].uid == kPiUID || equalsIgnoringCase(entries[0].uid, kPiUID));
}

std::string optInPiForgetRefusal(std::string_view name) {
  return std::string(name) +
         " is the opt-in Pi node (the primary, the array's anchor, "
         "when it is listed) \u2014 it cannot be forgotten here (its entry and key "
         "stay); \"Stop looking\" there takes it off when Setup "
         "added it or it is alone on the list, otherwise edit the "
         "list by hand";
}

}  // namespace NetNode
