#pragma once
// DnsSdAdvertiser: one DNS-SD service published through Avahi (name, type, port, default
// domain, no TXT record) for as long as the object lives. On a name collision it takes Avahi's
// alternative name and publishes again; when the daemon restarts it publishes again.
//
// Any normal thread.
#include <cstdint>
#include <memory>
#include <string>

class DnsSdAdvertiser {
 public:
  // Starts publishing; none with the reason in *error when no daemon answers.
  static std::unique_ptr<DnsSdAdvertiser> publish(const std::string& name, const std::string& type, uint16_t port,
                                                  std::string* error);
  // Withdraws the service.
  ~DnsSdAdvertiser();
  DnsSdAdvertiser(const DnsSdAdvertiser&) = delete;
  DnsSdAdvertiser& operator=(const DnsSdAdvertiser&) = delete;

  // The name in use (Avahi's alternative after a collision).
  std::string name() const;

  struct State;

 private:
  explicit DnsSdAdvertiser(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};
