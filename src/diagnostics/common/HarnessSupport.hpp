#pragma once
// diagnostics/common: what the self-tests and reports share: text forms of values, temporary
// folders, seam guards and line matching. It includes no other family.
//
// What every check of the harness self-test shares: the plain text forms of values inside
// details and labels (HarnessText), the temporary folder a check writes in (HarnessTempFolder),
// and the guards that keep and put back a process-wide test seam of the node module (the
// HarnessSeam guards). Main thread (the harness run); the guards restore on every path,
// exceptions included.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "nodes/link/JitterMargin.hpp"
#include "nodes/host/Uplink.hpp"
#include "nodes/trust/Keys.hpp"
#include "nodes/list/NodeList.hpp"
#include "nodes/link/Tier.hpp"
#include "nodes/link/TierBook.hpp"

namespace HarnessText {

// A double as the shortest decimal text that reads back as the same value, always with a
// fractional part in plain notation ("12.0", "-1.0", "0.1"); exponent form outside 1e-4 … 1e16.
std::string decimal(double value);
// A float likewise, shortest for single precision ("0.1", not "0.10000000149011612").
std::string decimal(float value);
// "true" or "false".
std::string boolean(bool value);
// A text in double quotes, as inside a list.
std::string quoted(std::string_view text);

// The form of a value inside a list or an optional: texts quoted, numbers and Booleans plain.
inline std::string item(const std::string& v) { return HarnessText::quoted(v); }
inline std::string item(std::string_view v) { return HarnessText::quoted(v); }
inline std::string item(const char* v) { return HarnessText::quoted(v); }
inline std::string item(double v) { return decimal(v); }
inline std::string item(float v) { return decimal(v); }
inline std::string item(bool v) { return boolean(v); }
template <typename T>
  requires std::is_integral_v<T>
std::string item(T v) {
  return std::to_string(v);
}

// "[a, b]" with each element in its item form; "[]" when empty.
template <typename T>
std::string list(const std::vector<T>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += item(values[i]);
  }
  return out + "]";
}

// "Optional(" + the item form + ")", or "nil" when absent.
template <typename T>
std::string optional(const std::optional<T>& value) {
  return value ? "Optional(" + item(*value) + ")" : std::string("nil");
}
// "nil", the form of an absent value.
inline std::string nil() { return "nil"; }

// A value type without a text form of its own: its name and its fields ("asleep(silentS: 59)").
std::string value(std::string_view typeName,
                  const std::vector<std::pair<std::string, std::string>>& fields);

// The detail of a check that keeps a failure list: the labels joined by "; ".
std::string failures(const std::vector<std::string>& labels);
// The verdict word of a sub-result: "ok" or "BAD".
std::string verdict(bool ok);
// A group's verdict: "ok", or "BAD (" + the members' piece + ")" when it failed.
std::string groupVerdict(bool ok, std::string_view piece);

}  // namespace HarnessText

// The folder a check writes in, under std::filesystem::temp_directory_path() (TMPDIR). Removed
// with its contents when the guard ends (errors ignored); the check's function returns, and with
// it the guard, just before its line is appended.
class HarnessTempFolder {
 public:
  // prefix + the process id ("twk-h33-" + pid). The name can be foreseen, so the guard makes the
  // folder itself, exclusively and owner-only (0700). A name that exists and is not a real
  // directory of this user (a planted link, a file, someone else's folder) is refused: nothing
  // is made or written through it and refusal() tells the check's FAIL detail. A stale real
  // folder of this user (a killed run with the same pid) is removed and made again.
  static HarnessTempFolder processNamed(std::string_view prefix);
  // prefix + a fresh UUID ("qy-h51-" + UUID). Not made here: the check makes it where it needs
  // it; the guard only removes it.
  static HarnessTempFolder uuidNamed(std::string_view prefix);

  HarnessTempFolder(HarnessTempFolder&& other) noexcept;
  HarnessTempFolder& operator=(HarnessTempFolder&&) = delete;
  HarnessTempFolder(const HarnessTempFolder&) = delete;
  ~HarnessTempFolder();

  const std::filesystem::path& path() const { return path_; }
  // False when the process-named folder was refused or could not be made.
  bool ready() const { return refusal_.empty(); }
  // "temporary folder <path> is not ours" (or why it could not be made); empty when ready.
  const std::string& refusal() const { return refusal_; }

 private:
  HarnessTempFolder(std::filesystem::path path, bool removeAtEnd, std::string refusal);

  std::filesystem::path path_;
  bool removeAtEnd_ = false;
  std::string refusal_;
};

// A file's whole text, or nothing when it cannot be read.
std::optional<std::string> readHarnessFile(const std::filesystem::path& path);

// Keeps a seam's value when made and puts it back when it ends, on every path. The setters of
// the node module take overrideLock() themselves; the guard never holds the lock around them.
template <typename T, T (*Get)(), void (*Set)(T)>
class HarnessSeam {
 public:
  HarnessSeam() : kept_(Get()) {}
  explicit HarnessSeam(T replacement) : kept_(Get()) { Set(std::move(replacement)); }
  ~HarnessSeam() { Set(kept_); }
  HarnessSeam(const HarnessSeam&) = delete;
  HarnessSeam& operator=(const HarnessSeam&) = delete;

  const T& kept() const { return kept_; }
  void set(T value) { Set(std::move(value)); }
  // Puts the kept value back now (the guard puts it back again when it ends).
  void restore() { Set(kept_); }

 private:
  T kept_;
};

// The node-list override (NetNode::setHostsOverride).
using HostsOverrideSeam = HarnessSeam<std::optional<std::vector<NetNode::Entry>>, &NetNode::hostsOverride,
                                      &NetNode::setHostsOverride>;
// The in-memory key table (NetNode::setKeyOverride).
using KeyOverrideSeam = HarnessSeam<std::optional<std::map<std::string, NetNode::KeyBytes>>,
                                    &NetNode::keyOverride, &NetNode::setKeyOverride>;
// The key-folder override (NetNode::setKeysDirOverride).
using KeysDirSeam = HarnessSeam<std::optional<std::string>, &NetNode::keysDirOverride, &NetNode::setKeysDirOverride>;
// The host's uplink (NetNode::setHostUplinkOverride).
using HostUplinkSeam = HarnessSeam<std::optional<std::string>, &NetNode::hostUplinkOverride,
                                  &NetNode::setHostUplinkOverride>;
// The global Wi-Fi jitter margin (NetNode::setWifiJitterOverride).
using WifiJitterSeam = HarnessSeam<std::optional<int>, &NetNode::wifiJitterOverride, &NetNode::setWifiJitterOverride>;
// The link budget (NetNode::setLinkBudgetOverride).
using LinkBudgetSeam = HarnessSeam<std::optional<double>, &NetNode::linkBudgetOverride,
                                   &NetNode::setLinkBudgetOverride>;

// Borrows the sent-tier book: keeps the sent tiers and the withheld set when made and, when it
// ends, forgets every node it did not keep and puts the kept tiers and withheld marks back
// through the book's locked accessors (setSentTier, setWithheld). The stream order and the
// seniority are the borrower's to set; the guard leaves them as it finds them at its end.
class SentTierSeam {
 public:
  SentTierSeam();
  ~SentTierSeam();
  SentTierSeam(const SentTierSeam&) = delete;
  SentTierSeam& operator=(const SentTierSeam&) = delete;

  const std::map<std::string, NetNode::Tier>& keptTiers() const { return tiers_; }
  const std::set<std::string>& keptWithheld() const { return withheld_; }
  // Puts the kept tiers and withheld marks back now (the guard does it again when it ends).
  void restore();

 private:
  std::map<std::string, NetNode::Tier> tiers_;
  std::set<std::string> withheld_;
};

// Installs an in-memory node-list text in place of the stored "netnode.hosts" (swapped whole
// under overrideLock(), so the store's threads never see a half-replaced pair) and puts the kept
// store back when it ends. The cell outlives the guard for a reader that copied the store late.
class HostsStoreSeam {
 public:
  explicit HostsStoreSeam(std::optional<std::string> text = std::nullopt);
  ~HostsStoreSeam();
  HostsStoreSeam(const HostsStoreSeam&) = delete;
  HostsStoreSeam& operator=(const HostsStoreSeam&) = delete;

  std::optional<std::string> text() const;
  void setText(std::optional<std::string> text);
  // The last text handed to keepDamaged, if any.
  std::optional<std::string> damaged() const;

 private:
  struct Cell {
    mutable std::mutex lock;
    std::optional<std::string> text;
    std::optional<std::string> damaged;
  };
  std::shared_ptr<Cell> cell_;
  NetNode::HostsStore kept_;
};
