#pragma once
// MigrationDefaults: how the settings migration reads and writes settings, so that it runs on
// the standard settings domain or on an in-memory one. Values are property-list values in the
// Settings forms (data and dates in their tagged forms, arrays, dictionaries).
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/Settings.hpp"

class MigrationDefaults {
 public:
  using Value = Settings::Value;

  virtual ~MigrationDefaults() = default;
  // Stores value under key; none (or a null value) removes the key.
  virtual void set(const std::optional<Value>& value, const std::string& key) = 0;
  // The text stored under key, or none (absent or not a text).
  virtual std::optional<std::string> string(const std::string& key) const = 0;
  // Whatever is stored under key, or none.
  virtual std::optional<Value> object(const std::string& key) const = 0;
};

// MigrationDefaults over a Settings domain (Settings::standard() at launch, an in-memory
// domain in tests and checks).
class SettingsMigrationDefaults final : public MigrationDefaults {
 public:
  explicit SettingsMigrationDefaults(Settings& settings) : settings_(settings) {}

  void set(const std::optional<Value>& value, const std::string& key) override {
    settings_.set(key, value ? *value : Value());
  }
  std::optional<std::string> string(const std::string& key) const override {
    return settings_.stringValue(key);
  }
  std::optional<Value> object(const std::string& key) const override { return settings_.object(key); }

 private:
  Settings& settings_;
};
