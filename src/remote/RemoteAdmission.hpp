#pragma once
// RemoteAdmission: who keeps one of the web remote's connection slots when every slot is taken,
// and when a wrong token gets its 401. The rules:
//
//  1. A connection that has shown the token (its head asked for a route that needs the token and
//     proved it: a body being read, a request being answered, an event stream) never gives way
//     to a connection whose token is not known.
//  2. When every slot is taken, a connection whose token is not known (a head still on its way,
//     a request on an open route, a wrong token waiting for its 401) gives way to any newcomer,
//     oldest first whatever its age. Before that choice the server reads what arrived with the
//     connect, so a request that proves the token is known as one and is never refused while a
//     tokenless connection holds a slot. A connection whose final answer has gone out and that
//     only lingers gives way before all others: nobody waits on it.
//  3. Among token holders, when rule 2 leaves nothing to give way, the one still sending its body
//     with the least progress (fewest bytes a second since it was accepted) gives way to a
//     newcomer that proves the token. A stream or a request being answered never gives way here:
//     streams have their own cap below the slot count, and an answer under way is what its client
//     is waiting for. A newcomer that has sent nothing yet when nothing may give way to it waits,
//     holding no slot, in a small lobby for its first bytes (RemoteServer::toLobby), and is
//     judged again when they come.
//  4. Nothing is counted per prefix: on a home network the phone shares its /24 and its /64 with
//     everyone else. One address holds at most HttpLimits::kMaxConnectionsPerAddress slots.
//  5. The server takes at most HttpLimits::kAcceptBatch newcomers per turn of its loop; the
//     answers, streams and timers of what it has admitted run between batches. Newcomers that
//     come faster than the server can judge them wait in the listen queue and delay only one
//     another, never an admitted request's answer.
//
// None of this depends on the server keeping up with its attackers: a slow server sees the same
// classes of connection, only more of them at a time.
//
// Wrong tokens (WrongTokenPacing): the 401 to an address waits until the pause after its previous
// one, so guessing from one address runs at a few tries a second. At most
// HttpLimits::kMaxPacedPerAddress connections per address and HttpLimits::kMaxPaced in all wait
// for their turn; beyond that a wrong token is closed at once without a reply and the address's
// next turn stays where it was. The table of turns is bounded too. A refused client leaves
// nothing behind that lasts.
//
// Stream keeping: an address that has shown the token on a request that is not a stream in the
// last HttpLimits::kStreamKeepSeconds is remembered (tokenRequestSeen), so the stream cap can
// spare the stream a page reopens while others churn theirs.
//
// Everything here runs on the server queue; nothing is shared with other threads.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

class TcpConnection;

class RemoteAdmission {
 public:
  using Clock = std::chrono::steady_clock;
  using Connection = std::shared_ptr<TcpConnection>;

  // Where an open connection is in its one exchange.
  enum class Phase {
    head,      // its request head is not complete
    body,      // the head is in (and its token, when the route needs one); its body is read
    routed,    // the reader is done with it; it is being answered
    refusal,   // a wrong token waiting for its paced 401
    answered,  // its final answer has gone out: it lingers until its close
    stream,    // an open event stream
  };

  // A connection that gave way: the caller ends it (an answered one after its answer drained).
  struct Leaving {
    Connection conn;
    Phase phase;
  };

  // Whether address may open one more connection.
  bool addressHasRoom(const std::string& address) const;
  // Room for one newcomer (rules 1 to 3): true when it may take a slot. When a connection had to
  // give way for it, that one has left the table and is in leaving.
  bool makeRoom(bool provesToken, Clock::time_point now, std::optional<Leaving>& leaving);

  // A newcomer takes its slot, with the bytes already read from it.
  void add(const Connection& conn, std::string address, Phase phase, bool token, std::size_t received,
           Clock::time_point now);
  // Forgets a connection (nothing when it has no slot).
  void erase(uint64_t id);
  void setPhase(uint64_t id, Phase phase);
  void setToken(uint64_t id);
  // More bytes read from a connection.
  void progress(uint64_t id, std::size_t bytes);
  std::optional<Phase> phase(uint64_t id) const;
  std::size_t size() const { return open_.size(); }
  // Takes every slot's connection out of the table (to end them all).
  std::map<uint64_t, Connection> takeAll();

  // An address showed the token on a request that is not a stream.
  void noteTokenRequest(const std::string& address, Clock::time_point now);
  // Whether address did so within the last HttpLimits::kStreamKeepSeconds.
  bool tokenRequestSeen(const std::string& address, Clock::time_point now) const;

 private:
  struct Slot {
    Connection conn;
    std::string address;
    Phase phase = Phase::head;
    bool token = false;
    Clock::time_point opened;
    std::size_t received = 0;
  };
  // Removes the slot and hands back its connection.
  Leaving leave(std::map<uint64_t, Slot>::iterator slot);

  // By id: ids grow with each accept, so the oldest comes first.
  std::map<uint64_t, Slot> open_;
  std::unordered_map<std::string, std::size_t> perAddress_;
  std::unordered_map<std::string, Clock::time_point> tokenRequests_;
};

class WrongTokenPacing {
 public:
  using Clock = std::chrono::steady_clock;

  // What to do with one wrong token.
  struct Turn {
    enum class Kind {
      now,   // answer 401 at once
      wait,  // answer 401 after delay seconds, unless released first
      drop,  // close without a reply
    };
    Kind kind = Kind::now;
    double delay = 0;
  };

  explicit WrongTokenPacing(double pauseSeconds) : pause_(pauseSeconds) {}
  // The turn of a wrong token on connection id from address.
  Turn take(const std::string& address, uint64_t connection, Clock::time_point now);
  // The timer that will answer a connection told to wait.
  void setTimer(uint64_t connection, uint64_t timer);
  // A connection has stopped waiting (its turn came, it gave way, or its peer left): its place
  // is free. Gives back its timer when it was still waiting (the caller cancels it), else none.
  std::optional<uint64_t> release(uint64_t connection);
  // Connections waiting for their turn, in all.
  std::size_t waiting() const { return waiters_.size(); }

 private:
  struct Entry {
    Clock::time_point next;
    std::size_t waiting = 0;
  };
  struct Waiter {
    std::string address;
    uint64_t timer = 0;
  };
  double pause_;
  std::unordered_map<std::string, Entry> byAddress_;
  std::unordered_map<uint64_t, Waiter> waiters_;
};
