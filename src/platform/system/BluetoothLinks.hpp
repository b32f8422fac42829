#pragma once
// BluetoothLinks: what the engine asks of the system's Bluetooth stack about a speaker's radio
// link — whether a device with an address is known, whether it is connected, its signal
// strength, and a request to connect it. Two backends: BlueZ over D-Bus (the system bus) and a
// simulated one for tests. The process's instance is chosen in one place (makeBluetoothLinks).
//
// Addresses are six hexadecimal pairs separated by ':', '-' or '_' (compared ignoring case and
// separator). Threads: any normal thread; the BlueZ backend blocks for up to a couple of seconds
// per call, so callers stay off the main thread.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class BluetoothLinks {
 public:
  struct Link {
    bool connected = false;
    std::optional<int> rssiDBm;  // none when the stack has no reading
  };
  virtual ~BluetoothLinks() = default;
  // The device known under the address; none when there is no such device.
  virtual std::optional<Link> device(const std::string& address) = 0;
  // Asks the stack to connect the device; does not wait for the outcome.
  virtual void openConnection(const std::string& address) = 0;
};

// "bluez" or "sim"; none (with the names listed on standard error) for any other name.
std::shared_ptr<BluetoothLinks> makeBluetoothLinks(const std::string& name);
// The process's instance: BlueZ unless one was set.
std::shared_ptr<BluetoothLinks> sharedBluetoothLinks();
void setSharedBluetoothLinks(std::shared_ptr<BluetoothLinks> links);

// "AA:BB:CC:DD:EE:FF" (upper case) for an address in any of the accepted spellings; none else.
std::optional<std::string> canonicalBluetoothAddress(const std::string& address);

// The simulated stack: devices set by the test, every connect request recorded.
class SimBluetoothLinks final : public BluetoothLinks {
 public:
  std::optional<Link> device(const std::string& address) override;
  void openConnection(const std::string& address) override;
  // Adds or changes the device; none removes it.
  void setDevice(const std::string& address, std::optional<Link> link);
  // Every address a connect was asked for, canonical, in order.
  std::vector<std::string> connectRequests();

 private:
  std::mutex lock_;
  std::map<std::string, Link> devices_;
  std::vector<std::string> connects_;
};
