/*
 * Offers Bluetooth link queries through one shared object, backed either by the BlueZ functions or
 * by an in-memory simulation. The shared object is created on first request unless one was set
 * before, and sharedLock guards that choice. The simulation brings addresses to canonical form
 * before using them as keys, so different spellings reach the same device; the BlueZ backend
 * passes them on as given.
 */
#include "platform/system/BluetoothLinks.hpp"

#include <cctype>
#include <iostream>

#include "platform/system/Bluez.hpp"

namespace {

// The BlueZ daemon on the system bus.
class BluezLinks final : public BluetoothLinks {
 public:
  std::optional<Link> device(const std::string& address) override {
    auto state = Bluez::linkState(address);
    if (!state) return std::nullopt;
    return Link{state->connected, state->rssiDBm};
  }
  void openConnection(const std::string& address) override { Bluez::connect(address); }
};

std::mutex sharedLock;
std::shared_ptr<BluetoothLinks> shared;

}  // namespace

std::optional<std::string> canonicalBluetoothAddress(const std::string& address) {
  // Six pairs and five separators: 6 * 2 + 5 = 17.
  if (address.size() != 17) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < address.size(); ++i) {
    const char c = address[i];
    // Separators sit at indexes 2, 5, 8, 11 and 14. They may be mixed: "aa-bb_cc:dd-ee-ff" gives
    // "AA:BB:CC:DD:EE:FF".
    if (i % 3 == 2) {
      if (c != ':' && c != '-' && c != '_') return std::nullopt;
      out += ':';
    } else {
      // The cast matters because isxdigit is undefined for negative values, which a plain char can
      // hold.
      if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
      out += char(std::toupper(static_cast<unsigned char>(c)));
    }
  }
  return out;
}

std::shared_ptr<BluetoothLinks> makeBluetoothLinks(const std::string& name) {
  if (name == "bluez") return std::make_shared<BluezLinks>();
  if (name == "sim") return std::make_shared<SimBluetoothLinks>();
  std::cerr << "unknown Bluetooth backend \"" << name << "\"; available: bluez, sim\n";
  return nullptr;
}

std::shared_ptr<BluetoothLinks> sharedBluetoothLinks() {
  std::lock_guard<std::mutex> l(sharedLock);
  // Setting a null pointer therefore brings BlueZ back on the next request. Callers that still
  // hold the earlier object keep it alive.
  if (!shared) shared = makeBluetoothLinks("bluez");
  return shared;
}

void setSharedBluetoothLinks(std::shared_ptr<BluetoothLinks> links) {
  std::lock_guard<std::mutex> l(sharedLock);
  shared = std::move(links);
}

std::optional<BluetoothLinks::Link> SimBluetoothLinks::device(const std::string& address) {
  auto key = canonicalBluetoothAddress(address);
  if (!key) return std::nullopt;
  std::lock_guard<std::mutex> l(lock_);
  auto it = devices_.find(*key);
  if (it == devices_.end()) return std::nullopt;
  return it->second;
}

void SimBluetoothLinks::openConnection(const std::string& address) {
  auto key = canonicalBluetoothAddress(address);
  if (!key) return;
  std::lock_guard<std::mutex> l(lock_);
  // Recorded even for an address with no device set, and the device's connected flag stays as it
  // was.
  connects_.push_back(*key);
}

void SimBluetoothLinks::setDevice(const std::string& address, std::optional<Link> link) {
  auto key = canonicalBluetoothAddress(address);
  if (!key) return;
  std::lock_guard<std::mutex> l(lock_);
  if (link) {
    devices_[*key] = *link;
  } else {
    devices_.erase(*key);
  }
}

std::vector<std::string> SimBluetoothLinks::connectRequests() {
  // Returns a copy made under the lock, so later requests do not alter what the caller holds.
  std::lock_guard<std::mutex> l(lock_);
  return connects_;
}
