/*
 * Supplies what the checks lean on: stable text forms of values, temporary folders that clean up
 * after themselves, and guards that borrow process-wide node state and put it back. The guards
 * work by lifetime: the constructor keeps or replaces the state, the destructor restores it, so
 * nested guards must end in reverse order. HostsStoreSeam shares its cell with the callbacks it
 * installs, under the cell's own lock.
 */
#include "diagnostics/common/HarnessSupport.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "platform/Identifiers.hpp"
#include "platform/Paths.hpp"
#include "platform/Text.hpp"

namespace fs = std::filesystem;

namespace HarnessText {

namespace {

// The fewest digits that read back as value through read; plain notation (at least one
// fractional digit) for magnitudes from 1e-4 below 1e16, exponent form otherwise.
template <typename Read>
std::string shortest(double value, int maxDigits, Read read) {
  // Infinity and NaN have no digits to search for, and NaN would never compare equal on reading
  // back.
  if (!std::isfinite(value)) return Text::format("%g", value);
  const double magnitude = std::fabs(value);
  std::string text;
  if (magnitude == 0 || (magnitude >= 1e-4 && magnitude < 1e16)) {
    // Starting at one digit gives 12 as "12.0", while 0.25 fails with one digit and stops at
    // "0.25". Twenty places suffice at the lower bound: 1e-4 has three zeros after the point,
    // which leaves 17 significant digits, enough for any double.
    for (int digits = 1; digits <= 20; ++digits) {
      text = Text::format("%.*f", digits, value);
      if (read(text)) break;
    }
    return text;
  }
  // Here the count is of significant digits: 1e16 stops at once with "1e+16". The limits passed
  // in, 17 for double and 9 for float, are enough to identify any value of the type.
  for (int precision = 1; precision <= maxDigits; ++precision) {
    text = Text::format("%.*g", precision, value);
    if (read(text)) break;
  }
  return text;
}

}  // namespace

std::string decimal(double value) {
  return shortest(value, 17, [value](const std::string& t) { return std::strtod(t.c_str(), nullptr) == value; });
}

std::string decimal(float value) {
  // Formatting goes through double, but reading back with strtof rounds to single precision, so
  // 0.1f is matched by "0.1" already.
  return shortest(double(value), 9, [value](const std::string& t) { return std::strtof(t.c_str(), nullptr) == value; });
}

std::string boolean(bool value) { return value ? "true" : "false"; }

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

std::string value(std::string_view typeName, const std::vector<std::pair<std::string, std::string>>& fields) {
  // Field values are inserted as given, so the caller formats or quotes them first. No fields
  // gives the name with empty parentheses.
  std::string out(typeName);
  out += "(";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ", ";
    out += fields[i].first + ": " + fields[i].second;
  }
  return out + ")";
}

std::string failures(const std::vector<std::string>& labels) {
  std::string out;
  for (const auto& l : labels) {
    if (!out.empty()) out += "; ";
    out += l;
  }
  return out;
}

std::string verdict(bool ok) { return ok ? "ok" : "BAD"; }

std::string groupVerdict(bool ok, std::string_view piece) {
  return ok ? std::string("ok") : "BAD (" + std::string(piece) + ")";
}

}  // namespace HarnessText

// ---- temporary folders ----

namespace {

fs::path temporaryRoot() {
  std::error_code ec;
  fs::path root = fs::temp_directory_path(ec);
  // The error_code form does not throw when the configured folder is unusable; /tmp is taken
  // instead.
  return ec ? fs::path("/tmp") : root;
}

}  // namespace

HarnessTempFolder::HarnessTempFolder(fs::path path, bool removeAtEnd, std::string refusal)
    : path_(std::move(path)), removeAtEnd_(removeAtEnd), refusal_(std::move(refusal)) {}

HarnessTempFolder::HarnessTempFolder(HarnessTempFolder&& other) noexcept
    : path_(std::move(other.path_)), removeAtEnd_(other.removeAtEnd_), refusal_(std::move(other.refusal_)) {
  // Only one guard may own the removal. Without this line the moved-from guard's destructor could
  // still remove a folder.
  other.removeAtEnd_ = false;
}

HarnessTempFolder HarnessTempFolder::processNamed(std::string_view prefix) {
  const fs::path path = temporaryRoot() / (std::string(prefix) + std::to_string(::getpid()));
  const std::string notOurs = "temporary folder " + path.string() + " is not ours";
  for (int attempt = 0; attempt < 2; ++attempt) {
    // mkdir both tests and creates in one step: it succeeds only if nothing had that name, links
    // included, so there is no gap between looking and making.
    if (::mkdir(path.c_str(), 0700) == 0) return HarnessTempFolder(path, true, {});
    if (errno != EEXIST) {
      return HarnessTempFolder(path, false, "temporary folder " + path.string() + " cannot be made: " +
                                                std::strerror(errno));
    }
    struct stat st {};
    // lstat looks at the name itself, so a link to a directory is not taken for one. Refused
    // folders are returned with removal off and are left alone by the destructor.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
      return HarnessTempFolder(path, false, notOurs);
    }
    // A folder of our own left by a killed run with the same pid: start afresh.
    std::error_code ec;
    // The second round makes the folder again. If the name is still taken then, the loop ends and
    // the folder is refused.
    fs::remove_all(path, ec);
  }
  return HarnessTempFolder(path, false, notOurs);
}

HarnessTempFolder HarnessTempFolder::uuidNamed(std::string_view prefix) {
  // ready() is true although nothing exists yet. Removing a path that was never made is no error.
  return HarnessTempFolder(temporaryRoot() / (std::string(prefix) + Identifiers::newUUID()), true, {});
}

HarnessTempFolder::~HarnessTempFolder() {
  if (!removeAtEnd_) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// ---- the node list's store ----

HostsStoreSeam::HostsStoreSeam(std::optional<std::string> text) : cell_(std::make_shared<Cell>()) {
  // The text is in the cell before the store is swapped in, so the first reader already finds it.
  // Each callback holds its own share of the cell.
  cell_->text = std::move(text);
  NetNode::HostsStore store;
  auto cell = cell_;
  store.read = [cell]() {
    std::lock_guard g(cell->lock);
    return cell->text;
  };
  store.write = [cell](const std::optional<std::string>& t) {
    std::lock_guard g(cell->lock);
    cell->text = t;
  };
  store.keepDamaged = [cell](const std::string& t) {
    std::lock_guard g(cell->lock);
    cell->damaged = t;
  };
  kept_ = NetNode::swapHostsStore(std::move(store));
}

HostsStoreSeam::~HostsStoreSeam() { NetNode::swapHostsStore(std::move(kept_)); }

std::optional<std::string> HostsStoreSeam::text() const {
  std::lock_guard g(cell_->lock);
  return cell_->text;
}

void HostsStoreSeam::setText(std::optional<std::string> text) {
  std::lock_guard g(cell_->lock);
  cell_->text = std::move(text);
}

std::optional<std::string> HostsStoreSeam::damaged() const {
  std::lock_guard g(cell_->lock);
  return cell_->damaged;
}

// ---- the sent-tier book ----

SentTierSeam::SentTierSeam() : tiers_(NetNode::sentTiers()), withheld_(NetNode::withheldNodes()) {}

SentTierSeam::~SentTierSeam() { restore(); }

void SentTierSeam::restore() {
  // Nodes added since the snapshot are cleared first, then the kept values are written. With a
  // kept and b added meanwhile, b is forgotten and a regains its tier, even if it was changed or
  // dropped. Running this twice gives the same result.
  for (const auto& [uid, tier] : NetNode::sentTiers())
    if (!tiers_.count(uid)) NetNode::setSentTier(uid, std::nullopt);
  for (const auto& uid : NetNode::withheldNodes())
    if (!withheld_.count(uid)) NetNode::setWithheld(uid, false);
  for (const auto& [uid, tier] : tiers_) NetNode::setSentTier(uid, tier);
  for (const auto& uid : withheld_) NetNode::setWithheld(uid, true);
}

std::optional<std::string> readHarnessFile(const std::filesystem::path& path) {
  std::string text;
  // Failure gives nothing, not an empty text, and whatever was read up to then is dropped.
  if (!Paths::readFile(path, text)) return std::nullopt;
  return text;
}
