// fuzz-links: quillary_nodes
// Settings documents as the program opens them (Settings::openFile over a file holding the
// input), every key read through every typed getter, and the node list read from them through
// the standard store, as the nodes area reads "netnode.hosts". Properties: a document that
// loads keeps its keys through a write (a key set, the file rewritten) and a fresh open; a
// damaged document is moved aside whole and the domain starts empty.
//
// Input: the file's bytes.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "FuzzSupport.hpp"
#include "nodes/list/NodeList.hpp"
#include "platform/Settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  const auto folder = FuzzSupport::freshFolder("settings");
  const auto file = folder / "defaults.json";
  FuzzSupport::writeFile(file, bytes);

  auto settings = Settings::openFile(file);
  const std::vector<std::string> keys = settings->keys();
  for (const auto& key : keys) {
    FUZZ_CHECK(settings->contains(key) && settings->object(key).has_value());
    (void)settings->boolValue(key);
    (void)settings->integerValue(key);
    (void)settings->doubleValue(key);
    (void)settings->stringValue(key);
    (void)settings->dataValue(key);
    (void)settings->dateValue(key);
    (void)settings->boolForKey(key);
    (void)settings->integerForKey(key);
    (void)settings->doubleForKey(key);
    (void)settings->stringForKey(key);
    (void)settings->stringArrayForKey(key);
    (void)settings->dictionaryForKey(key);
  }

  // The node list as the nodes area reads it from the standard domain.
  Settings::setStandard(settings);
  (void)NetNode::readStoredList();
  (void)NetNode::configuredNodes();
  Settings::setStandard(nullptr);

  const bool loaded = std::filesystem::exists(file);
  if (!loaded) {
    // Moved aside whole: one ".damaged-<time>" file beside it with the input's bytes.
    FUZZ_CHECK(keys.empty());
    int aside = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      aside += entry.path().filename().string().rfind("defaults.json.damaged-", 0) == 0;
      FUZZ_CHECK(std::filesystem::file_size(entry.path()) == size);
    }
    FUZZ_CHECK(aside == 1);
  }

  settings->setString("fuzz.written", "yes");
  FUZZ_CHECK(settings->lastWriteError().empty());
  auto reopened = Settings::openFile(file);
  FUZZ_CHECK(reopened->stringValue("fuzz.written") == std::optional<std::string>("yes"));
  for (const auto& key : keys) {
    if (key == "fuzz.written") continue;
    FUZZ_CHECK(reopened->object(key) == settings->object(key));
  }
  return 0;
}
