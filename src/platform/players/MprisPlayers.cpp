/*
 * Talks to media players over D-Bus and returns each result as a value. The public methods wrap
 * their bus work in a lambda and pass it to Bus::with(), which takes the lock, connects if needed,
 * runs the lambda, turns exceptions into a PlayerReply and drains leftover messages. Reads and
 * commands have a Bus each, with its own connection and lock, so a read waiting for a slow player
 * does not hold up a command. A connection is opened on first use, kept between calls, and dropped
 * when an error says it is lost, so that the next call opens a new one.
 */
#include "platform/players/MprisPlayers.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <type_traits>

#include "platform/system/BusAddress.hpp"

namespace {

constexpr const char* kObjectPath = "/org/mpris/MediaPlayer2";
constexpr const char* kRootInterface = "org.mpris.MediaPlayer2";
constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";

// Error names that say the name has no owner: the player is not there.
bool isAbsence(const std::string& name) {
  return name == "org.freedesktop.DBus.Error.ServiceUnknown" || name == "org.freedesktop.DBus.Error.NameHasNoOwner";
}
// Error names that say the connection itself is gone.
bool isConnectionLoss(const std::string& name) {
  return name == "org.freedesktop.DBus.Error.Disconnected" || name == "org.freedesktop.DBus.Error.NoServer" ||
         name == "System.Error.ECONNRESET" || name == "System.Error.ENOTCONN" || name == "System.Error.EPIPE";
}

// The sdbus calls below take their time-out as a count of microseconds: 1000 ms becomes 1000000.
uint64_t micros(std::chrono::milliseconds t) { return uint64_t(t.count()) * 1000; }

// Shared by both Bus objects and every instance, so the note is given at most once per process.
std::atomic<bool> noBusNoted{false};

using Properties = std::map<std::string, sdbus::Variant>;

// Reads a property as text; a missing key or a type not handled here gives empty text, so callers
// need no check of their own.
std::string textOf(const Properties& props, const std::string& key) {
  auto it = props.find(key);
  if (it == props.end()) return {};
  const auto& v = it->second;
  if (v.containsValueOfType<std::string>()) return v.get<std::string>();
  if (v.containsValueOfType<sdbus::ObjectPath>()) return v.get<sdbus::ObjectPath>();
  if (v.containsValueOfType<std::vector<std::string>>()) {
    std::string joined;
    for (const auto& part : v.get<std::vector<std::string>>()) {
      // The list "A", "B" becomes "A, B". Empty entries at the front get no separator, because the
      // test looks at the joined text so far.
      if (!joined.empty()) joined += ", ";
      joined += part;
    }
    return joined;
  }
  return {};
}

// A number of microseconds in whatever type the player sent it; text goes through the
// players' number parser.
int64_t microsOf(const Properties& props, const std::string& key) {
  auto it = props.find(key);
  if (it == props.end()) return 0;
  const auto& v = it->second;
  // Converting a double outside the int64_t range is undefined, so values are cut off at 9.2e18,
  // just below 2^63. NaN has to be caught first: it fails both comparisons and would reach the
  // cast. Text can produce it too, since the number parser accepts "nan".
  auto clamp = [](double d) -> int64_t {
    if (!(d == d)) return 0;
    if (d >= 9.2e18) return INT64_MAX;
    if (d <= -9.2e18) return INT64_MIN;
    return int64_t(d);
  };
  // The type check matches the exact D-Bus type and does not convert, hence one test for each type
  // a player may send.
  if (v.containsValueOfType<int64_t>()) return v.get<int64_t>();
  if (v.containsValueOfType<uint64_t>()) {
    uint64_t u = v.get<uint64_t>();
    // Larger values stop at INT64_MAX instead of wrapping to a negative number.
    return u > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(u);
  }
  if (v.containsValueOfType<int32_t>()) return v.get<int32_t>();
  if (v.containsValueOfType<uint32_t>()) return v.get<uint32_t>();
  if (v.containsValueOfType<double>()) return clamp(v.get<double>());
  if (v.containsValueOfType<std::string>()) return clamp(parsePlayerNumber(v.get<std::string>()));
  return 0;
}

bool boolOf(const Properties& props, const std::string& key) {
  auto it = props.find(key);
  // A missing key or a value of another type reads as false.
  return it != props.end() && it->second.containsValueOfType<bool>() && it->second.get<bool>();
}

}  // namespace

// One connection and the lock that makes its calls take turns.
struct MprisPlayers::Bus {
  std::mutex mutex;
  std::unique_ptr<sdbus::IConnection> connection;

  // Runs body(connection) under the lock; errors become values. Without a bus: `absent`.
  template <typename T, typename Body>
  PlayerReply<T> with(const NoteSink& note, Body&& body) {
    // Held for the whole call, including any wait for a time-out, so other callers of the same Bus
    // queue behind it. The mutex is not recursive: a body must not call with() on its own Bus.
    std::lock_guard<std::mutex> lock(mutex);
    if (!connection) {
      const std::string address = BusAddress::session();
      try {
        if (!BusAddress::plainlyAbsent(address)) connection = sdbus::createSessionBusConnectionWithAddress(address);
      } catch (const sdbus::Error&) {
        connection.reset();
      }
      // Both a plainly absent bus and a failed connect end here with a null connection, so the
      // next call tries again.
      if (!connection) {
        // exchange() lets just one of several threads see false. The flag is used up even when no
        // sink was given.
        if (!noBusNoted.exchange(true) && note) note(kNoBusNote);
        return PlayerReply<T>::absent();
      }
    }
    PlayerReply<T> reply = invoke<T>(body);
    // Still under the lock, and the connection may be gone by now if invoke() dropped it; drain()
    // checks for that.
    drain();
    return reply;
  }

  template <typename T, typename Body>
  PlayerReply<T> invoke(Body& body) {
    try {
      return PlayerReply<T>::ok(body(*connection));
    } catch (const sdbus::Error& e) {
      // Unwinding has already destroyed the body's proxy, which referred to this connection, so
      // the connection can go now. The failed call is not repeated; its error is still returned.
      if (isConnectionLoss(e.getName())) connection.reset();
      if (isAbsence(e.getName())) return PlayerReply<T>::absent();
      return PlayerReply<T>::failed(e.getName().empty() ? "org.freedesktop.DBus.Error.Failed" : e.getName());
    } catch (const std::exception&) {
      // Catches what is not a bus error, such as a failed allocation. sdbus::Error is itself a
      // std::exception, so its handler has to stand first.
      return PlayerReply<T>::failed("org.freedesktop.DBus.Error.Failed");
    }
  }

  // Nothing runs this connection's event loop, so replies that came after their call gave up
  // wait in its queue; they are dropped here (a bounded number per call) instead of piling up.
  void drain() {
    try {
      // Stops as soon as nothing is pending. The limit of 64 keeps a steady stream of messages
      // from holding the lock indefinitely.
      for (int i = 0; i < 64 && connection && connection->processPendingRequest(); ++i) {
      }
    } catch (const sdbus::Error& e) {
      if (isConnectionLoss(e.getName())) connection.reset();
    }
  }
};

namespace {

// Fetches all properties of one interface in a single round trip. Like the two helpers below, it
// lets bus errors throw, so it must run inside a body given to with().
Properties getAll(sdbus::IConnection& c, const std::string& busName, const char* interface,
                  std::chrono::milliseconds timeout) {
  auto proxy = sdbus::createProxy(c, busName, kObjectPath);
  auto call = proxy->createMethodCall(kPropertiesInterface, "GetAll");
  call << std::string(interface);
  auto reply = proxy->callMethod(call, micros(timeout));
  Properties props;
  reply >> props;
  return props;
}

// Reads a single property, always of the player interface; the root interface is read only through
// getAll().
sdbus::Variant getProperty(sdbus::IConnection& c, const std::string& busName, const std::string& name,
                           std::chrono::milliseconds timeout) {
  auto proxy = sdbus::createProxy(c, busName, kObjectPath);
  auto call = proxy->createMethodCall(kPropertiesInterface, "Get");
  call << std::string(kPlayerInterface) << name;
  auto reply = proxy->callMethod(call, micros(timeout));
  sdbus::Variant value;
  reply >> value;
  return value;
}

void setProperty(sdbus::IConnection& c, const std::string& busName, const std::string& name,
                 const sdbus::Variant& value) {
  auto proxy = sdbus::createProxy(c, busName, kObjectPath);
  auto call = proxy->createMethodCall(kPropertiesInterface, "Set");
  // The value goes out as a variant, as "Set" expects: two strings and then the variant.
  call << std::string(kPlayerInterface) << name << value;
  // Waiting for the empty reply is what makes a refused write show up as an error.
  proxy->callMethod(call, micros(MediaPlayers::kCommandTimeout));
}

}  // namespace

// Neither Bus connects here, so constructing the object works without a session bus.
MprisPlayers::MprisPlayers(NoteSink note)
    : note_(std::move(note)), reads_(std::make_unique<Bus>()), commands_(std::make_unique<Bus>()) {}

// Defaulted here, after Bus is defined, because destroying the two Bus objects needs the complete
// type.
MprisPlayers::~MprisPlayers() = default;

std::vector<PlayerInfo> MprisPlayers::players() {
  // Each with() call takes the lock anew, so other reads may run between the steps and a player
  // may leave the bus halfway through.
  auto names = reads_->with<std::vector<std::string>>(note_, [](sdbus::IConnection& c) {
    auto proxy = sdbus::createProxy(c, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    auto call = proxy->createMethodCall("org.freedesktop.DBus", "ListNames");
    auto reply = proxy->callMethod(call, micros(kReadTimeout));
    std::vector<std::string> all;
    reply >> all;
    return all;
  });
  std::vector<PlayerInfo> out;
  // When the listing failed, the value is an empty vector and the result is empty too.
  for (const auto& name : names.value) {
    // The bare prefix names no player and is skipped.
    if (!name.starts_with(kBusPrefix) || name.size() == kBusPrefix.size()) continue;
    PlayerInfo info;
    info.busName = name;
    // The bus answers this, not the player, so a player that hangs still gets its process id.
    auto pid = reads_->with<uint32_t>(note_, [&](sdbus::IConnection& c) {
      auto proxy = sdbus::createProxy(c, "org.freedesktop.DBus", "/org/freedesktop/DBus");
      auto call = proxy->createMethodCall("org.freedesktop.DBus", "GetConnectionUnixProcessID");
      call << name;
      auto reply = proxy->callMethod(call, micros(kReadTimeout));
      uint32_t id = 0;
      reply >> id;
      return id;
    });
    if (pid.outcome == PlayerOutcome::absent) continue;  // gone since the listing
    // An id that does not fit an int leaves processId at 0, meaning unknown.
    if (pid.isOk() && pid.value <= uint32_t(INT32_MAX)) info.processId = int(pid.value);
    auto root = reads_->with<Properties>(
        note_, [&](sdbus::IConnection& c) { return getAll(c, name, kRootInterface, kReadTimeout); });
    if (root.outcome == PlayerOutcome::absent) continue;
    // A failed read still lists the player, with these fields empty. Skipping the status call then
    // means a hanging player costs one read time-out here, not two.
    if (root.isOk()) {
      info.identity = textOf(root.value, "Identity");
      info.desktopEntry = textOf(root.value, "DesktopEntry");
      // A player that did not answer once is not asked again in the same listing.
      auto status = reads_->with<std::string>(note_, [&](sdbus::IConnection& c) {
        // The status belongs to the player interface, so the root properties read above do not
        // contain it.
        auto v = getProperty(c, name, "PlaybackStatus", kReadTimeout);
        return v.containsValueOfType<std::string>() ? v.get<std::string>() : std::string();
      });
      // On failure the value is an empty string, which already means "unread".
      info.playbackStatus = status.value;
    }
    out.push_back(std::move(info));
  }
  return out;
}

PlayerReply<PlayerState> MprisPlayers::read(const std::string& busName) {
  return reads_->with<PlayerState>(note_, [&](sdbus::IConnection& c) {
    // One "GetAll" supplies every field, so they all come from the same reply of the player.
    Properties props = getAll(c, busName, kPlayerInterface, kReadTimeout);
    PlayerState s;
    s.playbackStatus = textOf(props, "PlaybackStatus");
    s.positionMicros = microsOf(props, "Position");
    s.shuffle = boolOf(props, "Shuffle");
    s.loopStatus = textOf(props, "LoopStatus");
    auto meta = props.find("Metadata");
    // The metadata is a map nested inside a variant. If it is missing or of another type, the
    // track fields keep their defaults and the reading still counts as ok.
    if (meta != props.end() && meta->second.containsValueOfType<Properties>()) {
      const Properties m = meta->second.get<Properties>();
      s.title = textOf(m, "xesam:title");
      s.artist = textOf(m, "xesam:artist");
      s.album = textOf(m, "xesam:album");
      s.lengthMicros = microsOf(m, "mpris:length");
      s.artUrl = textOf(m, "mpris:artUrl");
      s.url = textOf(m, "xesam:url");
    }
    return s;
  });
}

PlayerReply<PlayerDone> MprisPlayers::call(const std::string& busName, PlayerMethod method) {
  return commands_->with<PlayerDone>(note_, [&](sdbus::IConnection& c) {
    auto proxy = sdbus::createProxy(c, busName, kObjectPath);
    auto call = proxy->createMethodCall(kPlayerInterface, std::string(toString(method)));
    // The reply has no content but is awaited, so that a player's error or silence comes back as a
    // failure.
    proxy->callMethod(call, micros(kCommandTimeout));
    return PlayerDone{};
  });
}

PlayerReply<bool> MprisPlayers::shuffle(const std::string& busName) {
  return commands_->with<bool>(note_, [&](sdbus::IConnection& c) {
    auto v = getProperty(c, busName, "Shuffle", kCommandTimeout);
    // A property of another type gives ok with false, not a failure.
    return v.containsValueOfType<bool>() && v.get<bool>();
  });
}

PlayerReply<PlayerDone> MprisPlayers::setShuffle(const std::string& busName, bool on) {
  return commands_->with<PlayerDone>(note_, [&](sdbus::IConnection& c) {
    setProperty(c, busName, "Shuffle", sdbus::Variant(on));
    return PlayerDone{};
  });
}

PlayerReply<std::string> MprisPlayers::loopStatus(const std::string& busName) {
  return commands_->with<std::string>(note_, [&](sdbus::IConnection& c) {
    auto v = getProperty(c, busName, "LoopStatus", kCommandTimeout);
    // A value that is not text comes back as ok with an empty string.
    return v.containsValueOfType<std::string>() ? v.get<std::string>() : std::string();
  });
}

PlayerReply<PlayerDone> MprisPlayers::setLoopStatus(const std::string& busName, const std::string& status) {
  return commands_->with<PlayerDone>(note_, [&](sdbus::IConnection& c) {
    // The text is sent as given; if the player answers with an error, that error name is what the
    // caller gets.
    setProperty(c, busName, "LoopStatus", sdbus::Variant(status));
    return PlayerDone{};
  });
}
