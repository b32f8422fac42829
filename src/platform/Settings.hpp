#pragma once
// Settings: the user-defaults store. A domain is one JSON document of keys and typed values
// (bool, integer, double, text, bytes, date, and arrays and dictionaries of those). A file
// domain lives at <Paths::configDir()>/<domain>.json (folder 0700, file 0600: it holds the web
// remote's pairing token) and is rewritten atomically the moment a key changes. A damaged file
// is renamed aside (".damaged-<time>") and the domain starts empty, saying so once in the log.
// The in-memory domain serves tests.
//
// A key that was never stored is told apart from false or 0: the optional getters answer none,
// while the *ForKey getters answer the user-defaults defaults (false, 0, 0.0).
// Every method may be called from any thread (one mutex per domain; never a real-time thread).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

class Settings {
 public:
  using Value = nlohmann::json;
  using Bytes = std::vector<uint8_t>;

  // A file-backed domain under Paths::configDir().
  static std::shared_ptr<Settings> openDomain(const std::string& domain);
  // A file-backed domain at an explicit path.
  static std::shared_ptr<Settings> openFile(const std::filesystem::path& file);
  static std::shared_ptr<Settings> inMemory();

  // What was said about damaged files set aside since the last call, oldest first, each once:
  // the application names them in its lifecycle log and activity list (the pairing token
  // lives in the standard domain, so a damaged file unpairs every phone).
  static std::vector<std::string> takeDamageNotes();

  // The standard domain ("defaults") that the application's settings live in; opened on first
  // use. setStandard() replaces it (tests, or a launch mode that wants a private domain) and
  // returns the domain it replaced (none when none was open yet), so a caller can hold it while
  // others may still refer to it and put it back later. A domain that was once standard lives
  // until the process ends: a reference from standard() stays valid after a replacement.
  static Settings& standard();
  static std::shared_ptr<Settings> setStandard(std::shared_ptr<Settings> settings);

  ~Settings();

  bool contains(const std::string& key) const;
  std::vector<std::string> keys() const;
  // The stored value (data and dates in their tagged form), or none.
  std::optional<Value> object(const std::string& key) const;
  // Stores value; a null value removes the key.
  void set(const std::string& key, const Value& value);
  void remove(const std::string& key);

  void setBool(const std::string& key, bool v);
  void setInteger(const std::string& key, int64_t v);
  void setDouble(const std::string& key, double v);
  void setString(const std::string& key, const std::string& v);
  void setData(const std::string& key, const Bytes& v);
  void setDate(const std::string& key, double secondsSince1970);

  std::optional<bool> boolValue(const std::string& key) const;
  std::optional<int64_t> integerValue(const std::string& key) const;
  std::optional<double> doubleValue(const std::string& key) const;
  std::optional<std::string> stringValue(const std::string& key) const;
  std::optional<Bytes> dataValue(const std::string& key) const;
  std::optional<double> dateValue(const std::string& key) const;

  // User-defaults ("plain") readings: absent gives false/0/none. boolForKey: a number is true
  // when not 0; a text is true when, after blanks, an optional sign and zeros, its first
  // character is Y, y, T, t or 1-9. Texts convert to numbers as strtoll/strtod read them; an
  // integer read of a number beyond the 64-bit range gives the nearer end.
  bool boolForKey(const std::string& key) const;
  int64_t integerForKey(const std::string& key) const;
  double doubleForKey(const std::string& key) const;
  // A text, or a number's decimal form ("7", "0.4"); none otherwise.
  std::optional<std::string> stringForKey(const std::string& key) const;
  // An array whose elements are all texts; none otherwise.
  std::optional<std::vector<std::string>> stringArrayForKey(const std::string& key) const;
  // A dictionary (JSON object); none otherwise.
  std::optional<Value> dictionaryForKey(const std::string& key) const;

  // Tagged forms of bytes and dates inside arrays and dictionaries.
  static Value dataValueOf(const Bytes& bytes);
  static Value dateValueOf(double secondsSince1970);
  static std::optional<Bytes> bytesOf(const Value& v);
  static std::optional<double> dateOf(const Value& v);

  // The file behind the domain (empty for an in-memory one).
  const std::filesystem::path& file() const { return file_; }
  // The last write error, empty when the last write succeeded.
  std::string lastWriteError() const;
  // Whether a change of key is held only in memory: its write failed and no write has
  // succeeded since (nor was the file read afresh). Never for an in-memory domain.
  bool isUnsaved(const std::string& key) const;

  // Told whenever a file domain's writes start or stop failing: the file and the first failed
  // write's error, or the file and "" when a write succeeds again (or a failing domain is
  // closed: nothing of it waits for the disk any more). The value in memory changes either way;
  // a failing file keeps its last written content. An observer that registers while writes
  // fail is told each failing file at once, before observeWrites returns unless another thread
  // is telling observers at that moment (that thread tells it, before any later turn).
  // Every observer hears the turns in the order they happened. Called on a writing (or
  // registering) thread, outside every lock; one thread at a time tells. Returns an id for
  // stopObservingWrites; after that returns the observer is not called again, and a call to it
  // that was under way on another thread has ended (called from inside that call, it returns at
  // once).
  using WriteObserver = std::function<void(const std::filesystem::path& file, const std::string& error)>;
  static uint64_t observeWrites(WriteObserver observer);
  static void stopObservingWrites(uint64_t id);

 private:
  // What identifies one version of the file on disk.
  struct FileStamp {
    bool exists = false;
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t mtimeNanos = 0;
    bool operator==(const FileStamp&) const = default;
  };
  static FileStamp stampOf(const std::filesystem::path& file);

  Settings();
  // Re-reads the file when it changed since it was last read or written (mutex_ held).
  void refreshLocked() const;
  void load() const;
  // Writes the document after a change of key; on a change of the write state (the first
  // failure, or the first success after failures) queues the turn for the observers (mutex_
  // held, so that a domain's turns queue in the order they happened); true when it queued one.
  bool persistLocked(const std::string& key);
  // Tells the observers every queued turn, in order, unless another thread is telling them
  // (it then tells these too). Called with no lock held.
  static void tellWriteObservers();

  std::filesystem::path file_;
  mutable std::mutex mutex_;
  std::unique_ptr<Value> doc_;
  mutable FileStamp stamp_;
  std::string lastWriteError_;
  // The keys changed since the last write that succeeded (or the last read of the file).
  mutable std::set<std::string> unsaved_;
};
