#pragma once
// TapLayoutReport: the report of the last tap-layout negotiation and its one-line form for the
// lifecycle log and the panels. Pure value; any thread but real-time.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/RawValue.hpp"
#include "model/TapLayout.hpp"

struct TapLayoutReport {
  enum class Outcome : std::uint8_t {
    notStarted,
    narrow,
    kept,
    declared,
    didNotTake,
    refused,
    unreadable
  };

  Outcome outcome = Outcome::notStarted;
  std::optional<TapLayout> requested;
  std::optional<bool> writeOK;
  std::string readBack;  // what the device reports
  std::optional<std::string> replaced;
  bool ours = false;
  bool thirdParty = false;
  std::string map;  // the map text in force
  int channels = 0;
  std::vector<int> unread;                 // channel numbers (from 1)
  std::vector<std::uint32_t> unreadLabels;  // their labels

  // The not-started report: nothing requested, no write, map = TapMap::legacy714.summary().
  TapLayoutReport();

  bool operator==(const TapLayoutReport&) const = default;

  // "tap layout: " + ("nothing asked" | "asked " + raw) + ", " + outcome phrase +
  // ", device reports " + readBack + ", map " + map + " (" + channels + " ch)" +
  // [", write ok" | ", write failed"] + [", replaced " + replaced] +
  // [", unread channels " + "7(label 33)" items joined by ","].
  std::string line() const;
  // The outcome phrase used in line().
  std::string outcomePhrase() const;
};

std::string_view toRaw(TapLayoutReport::Outcome outcome);
template <>
std::optional<TapLayoutReport::Outcome> fromRaw<TapLayoutReport::Outcome>(std::string_view text);
