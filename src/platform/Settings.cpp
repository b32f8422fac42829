#include "platform/Settings.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <thread>
#include <utility>
#include <nlohmann/json.hpp>

#include "platform/Base64.hpp"
#include "platform/HostClock.hpp"
#include "platform/Log.hpp"
#include "platform/Paths.hpp"
#include "platform/Text.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

const char* kDataTag = "$data";
const char* kDateTag = "$date";

// The standard document and the damage notes. Never destroyed: node probes and other background
// work may still read settings while the process ends.
struct Shared {
  std::mutex standardMutex;
  std::shared_ptr<Settings> standard;
  // Every domain that was ever standard. standard() hands out a plain reference that background
  // work may still be using when the domain is replaced, so a replaced domain is kept alive
  // for the rest of the process rather than freed under that work.
  std::vector<std::shared_ptr<Settings>> everStandard;
  std::mutex damageMutex;
  std::vector<std::string> damageNotes;
  // The write observers, and what they are still to be told (all under observerMutex).
  std::mutex observerMutex;
  uint64_t nextObserver = 1;
  std::vector<std::pair<uint64_t, std::shared_ptr<Settings::WriteObserver>>> writeObservers;
  // One turn of a domain's write state (error "" when writes work again), or an observer that
  // joins: it is told the failures pending at its place in the queue, then every later turn.
  struct Turn {
    const Settings* domain = nullptr;
    fs::path file;
    std::string error;
    uint64_t observerId = 0;
    std::shared_ptr<Settings::WriteObserver> joining;
  };
  std::deque<Turn> turns;
  // The failing domains as told so far: file and first error.
  std::map<const Settings*, std::pair<fs::path, std::string>> failing;
  // Whether a thread is telling the queued turns right now.
  bool telling = false;
  // The observer being called right now (0: none) and on which thread; stopObservingWrites
  // waits on `delivered` until that call has ended.
  uint64_t delivering = 0;
  std::thread::id deliveringThread;
  std::condition_variable delivered;
};

Shared& shared() {
  static auto* s = new Shared();
  return *s;
}

// Queues a turn of domain's write state. The domain's mutex is held, so its turns queue in the
// order they happened.
void queueTurn(const Settings* domain, const fs::path& file, const std::string& error) {
  auto& s = shared();
  std::lock_guard<std::mutex> lock(s.observerMutex);
  s.turns.push_back(Shared::Turn{domain, file, error, 0, nullptr});
}

// A temporary file of an atomic write older than this was left by a write that never finished.
constexpr auto kStaleTemporaryAge = std::chrono::minutes(1);

// Removes "<file>.tmp-*" beside file when it is stale: a process killed in the middle of a
// write leaves it, and nothing else ever would. A fresh one may belong to a write in flight.
void removeStaleTemporaries(const fs::path& file) {
  std::error_code ec;
  const std::string prefix = file.filename().string() + ".tmp-";
  const auto now = fs::file_time_type::clock::now();
  for (const auto& entry : fs::directory_iterator(file.parent_path(), ec)) {
    if (!entry.path().filename().string().starts_with(prefix)) continue;
    std::error_code statError;
    if (!entry.is_regular_file(statError)) continue;
    const auto written = entry.last_write_time(statError);
    if (statError || now - written < kStaleTemporaryAge) continue;
    fs::remove(entry.path(), statError);
  }
}

// Holds an advisory lock on "<file>.lock" so that the read-merge-write of one process does not
// interleave with another's. Without the lock file (read-only folder) the write goes on unlocked.
class FileLock {
 public:
  explicit FileLock(const fs::path& file) {
    fs::path lockPath = file;
    lockPath += ".lock";
    fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace

Settings::Settings() : doc_(std::make_unique<Value>(json::object())) {}
Settings::~Settings() {
  // A failing domain that goes away leaves no change waiting for the disk.
  if (!lastWriteError_.empty()) {
    queueTurn(this, file_, "");
    tellWriteObservers();
  }
}

std::shared_ptr<Settings> Settings::inMemory() { return std::shared_ptr<Settings>(new Settings()); }

std::shared_ptr<Settings> Settings::openDomain(const std::string& domain) {
  return openFile(Paths::configDir() / (domain + ".json"));
}

std::shared_ptr<Settings> Settings::openFile(const fs::path& file) {
  std::shared_ptr<Settings> s(new Settings());
  s->file_ = file;
  removeStaleTemporaries(file);
  std::lock_guard<std::mutex> lock(s->mutex_);
  s->refreshLocked();
  return s;
}

Settings& Settings::standard() {
  auto& s = shared();
  std::lock_guard<std::mutex> lock(s.standardMutex);
  if (!s.standard) {
    s.standard = openDomain("defaults");
    s.everStandard.push_back(s.standard);
  }
  return *s.standard;
}

std::shared_ptr<Settings> Settings::setStandard(std::shared_ptr<Settings> settings) {
  auto& s = shared();
  std::lock_guard<std::mutex> lock(s.standardMutex);
  if (settings && std::find(s.everStandard.begin(), s.everStandard.end(), settings) == s.everStandard.end()) {
    s.everStandard.push_back(settings);
  }
  std::swap(s.standard, settings);
  return settings;
}

Settings::FileStamp Settings::stampOf(const fs::path& file) {
  struct stat st {};
  FileStamp stamp;
  if (::stat(file.c_str(), &st) != 0) return stamp;
  stamp.exists = true;
  stamp.device = st.st_dev;
  stamp.inode = st.st_ino;
  stamp.size = st.st_size;
  stamp.mtimeNanos = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return stamp;
}

void Settings::refreshLocked() const {
  if (file_.empty()) return;
  FileStamp now = stampOf(file_);
  if (now == stamp_) return;
  stamp_ = now;
  if (!now.exists) {
    // Removed by someone else: the domain is empty now.
    *doc_ = json::object();
    unsaved_.clear();
    return;
  }
  load();
}

// Reads the file into doc_. A damaged file is moved aside and the document kept as it was.
void Settings::load() const {
  std::string text;
  if (!Paths::readFile(file_, text)) {
    Log::line("settings", "Could not read " + file_.string() + "; starting with defaults.");
    return;
  }
  json parsed = json::parse(text, nullptr, false);
  if (!parsed.is_discarded() && parsed.is_object()) {
    *doc_ = std::move(parsed);
    unsaved_.clear();  // what was held only in memory gave way to the file
    return;
  }
  fs::path aside = file_;
  aside += Text::format(".damaged-%lld", static_cast<long long>(HostClock::wallNow()));
  std::error_code ec;
  fs::rename(file_, aside, ec);
  stamp_ = FileStamp{};
  const std::string note = "The settings file " + file_.string() + " was damaged; it was kept as " +
                           aside.filename().string() + " and the defaults are used.";
  Log::once("settings.damaged." + file_.string(), "settings", note);
  auto& s = shared();
  std::lock_guard<std::mutex> lock(s.damageMutex);
  s.damageNotes.push_back(note);
}

std::vector<std::string> Settings::takeDamageNotes() {
  auto& s = shared();
  std::lock_guard<std::mutex> lock(s.damageMutex);
  return std::exchange(s.damageNotes, {});
}

bool Settings::persistLocked(const std::string& key) {
  if (file_.empty()) return false;
  std::string error;
  const bool wasFailing = !lastWriteError_.empty();
  if (Paths::writeFileAtomically(file_, doc_->dump(1), 0600, &error)) {
    stamp_ = stampOf(file_);
    lastWriteError_.clear();
    unsaved_.clear();
    if (wasFailing) queueTurn(this, file_, "");
    return wasFailing;
  }
  if (error.empty()) error = "Could not write " + file_.string();
  if (!wasFailing) Log::line("settings", error);
  lastWriteError_ = error;
  unsaved_.insert(key);
  if (!wasFailing) queueTurn(this, file_, error);
  return !wasFailing;
}

uint64_t Settings::observeWrites(WriteObserver observer) {
  auto& s = shared();
  uint64_t id = 0;
  {
    std::lock_guard<std::mutex> lock(s.observerMutex);
    id = s.nextObserver++;
    // It joins in the queue's order, so that it hears nothing twice and misses nothing.
    s.turns.push_back(Shared::Turn{nullptr, {}, {}, id, std::make_shared<WriteObserver>(std::move(observer))});
  }
  tellWriteObservers();
  return id;
}

void Settings::stopObservingWrites(uint64_t id) {
  auto& s = shared();
  std::unique_lock<std::mutex> lock(s.observerMutex);
  std::erase_if(s.writeObservers, [id](const auto& entry) { return entry.first == id; });
  std::erase_if(s.turns, [id](const Shared::Turn& turn) { return turn.joining && turn.observerId == id; });
  // A call to it under way on another thread ends before this returns: the owner may free what
  // the observer uses. From inside that call there is nothing to wait for.
  const auto self = std::this_thread::get_id();
  s.delivered.wait(lock, [&] { return s.delivering != id || s.deliveringThread == self; });
}

void Settings::tellWriteObservers() {
  auto& s = shared();
  std::unique_lock<std::mutex> lock(s.observerMutex);
  // One thread tells at a time, so the turns reach every observer in queue order; a turn queued
  // meanwhile (also by an observer that writes) is told by that thread before it stops.
  if (s.telling) return;
  s.telling = true;
  struct StopTelling {
    std::unique_lock<std::mutex>& lock;
    Shared& s;
    ~StopTelling() {
      if (!lock.owns_lock()) lock.lock();  // an observer threw
      s.telling = false;
    }
  } stopTelling{lock, s};
  while (!s.turns.empty()) {
    Shared::Turn turn = std::move(s.turns.front());
    s.turns.pop_front();
    std::vector<std::pair<fs::path, std::string>> news;
    std::vector<std::pair<uint64_t, std::shared_ptr<WriteObserver>>> listeners;
    if (turn.joining) {
      s.writeObservers.emplace_back(turn.observerId, turn.joining);
      for (const auto& entry : s.failing) news.push_back(entry.second);
      listeners.emplace_back(turn.observerId, turn.joining);
    } else {
      if (turn.error.empty()) {
        s.failing.erase(turn.domain);
      } else {
        s.failing[turn.domain] = {turn.file, turn.error};
      }
      news.emplace_back(turn.file, turn.error);
      listeners = s.writeObservers;
    }
    for (const auto& [file, error] : news) {
      for (const auto& [id, listener] : listeners) {
        // An observer stopped since the list was taken is not called any more.
        if (std::none_of(s.writeObservers.begin(), s.writeObservers.end(),
                         [id = id](const auto& entry) { return entry.first == id; }))
          continue;
        s.delivering = id;
        s.deliveringThread = std::this_thread::get_id();
        lock.unlock();
        struct EndDelivery {
          std::unique_lock<std::mutex>& lock;
          Shared& s;
          ~EndDelivery() {
            if (!lock.owns_lock()) lock.lock();
            s.delivering = 0;
            s.delivered.notify_all();
          }
        } endDelivery{lock, s};
        (*listener)(file, error);
      }
    }
  }
}

std::string Settings::lastWriteError() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastWriteError_;
}

bool Settings::isUnsaved(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  refreshLocked();
  return unsaved_.contains(key);
}

bool Settings::contains(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  refreshLocked();
  return doc_->contains(key);
}

std::vector<std::string> Settings::keys() const {
  std::lock_guard<std::mutex> lock(mutex_);
  refreshLocked();
  std::vector<std::string> out;
  for (auto it = doc_->begin(); it != doc_->end(); ++it) out.push_back(it.key());
  return out;
}

std::optional<Settings::Value> Settings::object(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  refreshLocked();
  auto it = doc_->find(key);
  if (it == doc_->end()) return std::nullopt;
  return *it;
}

void Settings::set(const std::string& key, const Value& value) {
  bool turned = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::optional<FileLock> fileLock;
    if (!file_.empty()) {
      std::error_code ec;
      fs::create_directories(file_.parent_path(), ec);
      fileLock.emplace(file_);
    }
    refreshLocked();
    if (value.is_null()) {
      if (doc_->erase(key) == 0) return;
    } else {
      auto it = doc_->find(key);
      if (it != doc_->end() && *it == value) return;
      (*doc_)[key] = value;
    }
    turned = persistLocked(key);
  }
  // Outside the lock: an observer may read this domain.
  if (turned) tellWriteObservers();
}

void Settings::remove(const std::string& key) { set(key, json()); }

void Settings::setBool(const std::string& key, bool v) { set(key, json(v)); }
void Settings::setInteger(const std::string& key, int64_t v) { set(key, json(v)); }
void Settings::setDouble(const std::string& key, double v) {
  // JSON has no NaN or infinity; such a value is not stored (the key is removed).
  set(key, std::isfinite(v) ? json(v) : json());
}
void Settings::setString(const std::string& key, const std::string& v) { set(key, json(v)); }
void Settings::setData(const std::string& key, const Bytes& v) { set(key, dataValueOf(v)); }
void Settings::setDate(const std::string& key, double s) { set(key, dateValueOf(s)); }

Settings::Value Settings::dataValueOf(const Bytes& bytes) {
  return json{{kDataTag, Base64::encode(bytes)}};
}
Settings::Value Settings::dateValueOf(double secondsSince1970) {
  return json{{kDateTag, secondsSince1970}};
}

std::optional<Settings::Bytes> Settings::bytesOf(const Value& v) {
  if (!v.is_object() || v.size() != 1 || !v.contains(kDataTag) || !v[kDataTag].is_string()) {
    return std::nullopt;
  }
  return Base64::decode(v[kDataTag].get<std::string>());
}

std::optional<double> Settings::dateOf(const Value& v) {
  if (!v.is_object() || v.size() != 1 || !v.contains(kDateTag) || !v[kDateTag].is_number()) {
    return std::nullopt;
  }
  return v[kDateTag].get<double>();
}

std::optional<bool> Settings::boolValue(const std::string& key) const {
  auto v = object(key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<int64_t> Settings::integerValue(const std::string& key) const {
  auto v = object(key);
  if (!v || !v->is_number_integer()) return std::nullopt;
  return v->get<int64_t>();
}

std::optional<double> Settings::doubleValue(const std::string& key) const {
  auto v = object(key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<std::string> Settings::stringValue(const std::string& key) const {
  auto v = object(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<Settings::Bytes> Settings::dataValue(const std::string& key) const {
  auto v = object(key);
  if (!v) return std::nullopt;
  return bytesOf(*v);
}

std::optional<double> Settings::dateValue(const std::string& key) const {
  auto v = object(key);
  if (!v) return std::nullopt;
  return dateOf(*v);
}

bool Settings::boolForKey(const std::string& key) const {
  auto v = object(key);
  if (!v) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() != 0;
  if (v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    while (i < s.size() && s[i] == '0') ++i;
    if (i == s.size()) return false;
    char c = s[i];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
  }
  return false;
}

std::optional<std::string> Settings::stringForKey(const std::string& key) const {
  auto v = object(key);
  if (!v) return std::nullopt;
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number_integer()) return v->dump();
  if (v->is_number()) {
    double d = v->get<double>();
    if (d == std::trunc(d) && std::fabs(d) < 1e15) return Text::format("%.0f", d);
    return v->dump();  // the shortest form that reads back as the same double
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> Settings::stringArrayForKey(const std::string& key) const {
  auto v = object(key);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : *v) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::optional<Settings::Value> Settings::dictionaryForKey(const std::string& key) const {
  auto v = object(key);
  if (!v || !v->is_object() || bytesOf(*v) || dateOf(*v)) return std::nullopt;
  return v;
}

int64_t Settings::integerForKey(const std::string& key) const {
  auto v = object(key);
  if (!v) return 0;
  if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number()) {
    // Truncated toward zero; a number beyond the 64-bit range reads as the nearer end, as a
    // text does (strtoll).
    const double d = v->get<double>();
    if (d >= 0x1p63) return std::numeric_limits<int64_t>::max();
    if (d < -0x1p63) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  if (v->is_string()) return std::strtoll(v->get<std::string>().c_str(), nullptr, 10);
  return 0;
}

double Settings::doubleForKey(const std::string& key) const {
  auto v = object(key);
  if (!v) return 0;
  if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
  if (v->is_number()) return v->get<double>();
  if (v->is_string()) return std::strtod(v->get<std::string>().c_str(), nullptr);
  return 0;
}
