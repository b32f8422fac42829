/*
 * Turns a negotiation's result into text, and outcomes to and from their raw names. line() builds
 * the whole sentence from the fields and takes its middle part from outcomePhrase(), which depends
 * on the outcome plus channels, thirdParty, ours and writeOK. Nothing here changes the report or
 * checks that its fields agree.
 */
#include "model/TapLayoutReport.hpp"

#include <array>

#include "model/TapMap.hpp"

namespace {
// Names stand in the order of the Outcome enumerators, and both conversions rely on position,
// toRaw without a range check. A new outcome needs its name at the same place.
constexpr std::array<std::string_view, 7> kOutcomes = {
    "notStarted", "narrow", "kept", "declared", "didNotTake", "refused", "unreadable"};
}  // namespace

std::string_view toRaw(TapLayoutReport::Outcome outcome) {
  return kOutcomes[static_cast<std::size_t>(outcome)];
}

template <>
std::optional<TapLayoutReport::Outcome> fromRaw<TapLayoutReport::Outcome>(std::string_view text) {
  for (std::size_t i = 0; i < kOutcomes.size(); ++i)
    if (kOutcomes[i] == text) return static_cast<TapLayoutReport::Outcome>(i);
  return std::nullopt;
}

// A fresh report already names the legacy map: "bed C3 LFE4 Ls5 Rs6, rears 7/8, tops 9/10 11/12".
TapLayoutReport::TapLayoutReport() : map(TapMap::legacy714.summary()) {}

std::string TapLayoutReport::outcomePhrase() const {
  switch (outcome) {
    case Outcome::notStarted:
      return "not started";
    case Outcome::narrow:
      return std::to_string(channels) + "-channel tap, stereo only";
    case Outcome::kept:
      // Tested before ours, so a report with both flags set reads as third-party.
      if (thirdParty) return "kept the table on this third-party tap (not written automatically)";
      if (ours) return "kept our own earlier table";
      return "kept the table on the tap";
    case Outcome::declared:
      // Asks whether a write was recorded, not how it went; with none, the table was already in
      // force.
      return writeOK ? "declared" : "declared (already in force)";
    case Outcome::didNotTake:
      return "write accepted but did not take \u2014 following the device";
    case Outcome::refused:
      return "write refused \u2014 following the device";
    case Outcome::unreadable:
      return "names no layout the engine reads \u2014 legacy 7.1.4 map in force";
  }
  return {};
}

std::string TapLayoutReport::line() const {
  std::string text = "tap layout: ";
  text += requested ? "asked " + std::string(toRaw(*requested)) : std::string("nothing asked");
  text += ", " + outcomePhrase();
  text += ", device reports " + readBack;
  text += ", map " + map + " (" + std::to_string(channels) + " ch)";
  // The outer test is for presence and *writeOK is the result, so a negotiation without a write
  // adds nothing.
  if (writeOK) text += *writeOK ? ", write ok" : ", write failed";
  if (replaced) text += ", replaced " + *replaced;
  if (!unread.empty()) {
    text += ", unread channels ";
    for (std::size_t i = 0; i < unread.size(); ++i) {
      if (i) text += ",";
      text += std::to_string(unread[i]);
      // The two lists are paired by index; a channel beyond the end of unreadLabels is printed
      // without a label.
      if (i < unreadLabels.size()) text += "(label " + std::to_string(unreadLabels[i]) + ")";
    }
  }
  return text;
}
