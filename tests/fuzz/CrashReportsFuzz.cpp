// fuzz-links: quillary_appservices
// The crash folder's readers over outside bytes: the acknowledgement list, the pending choice
// over a folder's names, and the lifecycle-log tail that goes into a report.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "FuzzSupport.hpp"
#include "appservices/CrashReports.hpp"

namespace {

// One private crash-test folder for the whole run, inside the scratch folder (memory-backed under
// libFuzzer): both files are rewritten on every input, and on a disk that rewrite runs at a few
// hundred inputs a second.
const std::filesystem::path& folder() {
  static const std::filesystem::path dir = [] {
    const auto d = FuzzSupport::folder("crash");
    setenv("CRASH_TEST_DIR", d.c_str(), 1);
    std::filesystem::create_directories(d / "crashes");
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const auto crashes = folder() / "crashes";
  std::ofstream(crashes / "acknowledged.txt", std::ios::binary | std::ios::trunc) << bytes;
  std::ofstream(folder() / "lifecycle.log", std::ios::binary | std::ios::trunc) << bytes;

  auto acknowledged = CrashReports::acknowledgedNames(crashes);
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start <= bytes.size()) {
    std::size_t nl = bytes.find('\n', start);
    if (nl == std::string::npos) nl = bytes.size();
    names.push_back(bytes.substr(start, nl - start));
    start = nl + 1;
  }
  (void)CrashReports::pendingReport(names, acknowledged);
  (void)CrashReports::pendingReport(names, {});
  (void)CrashReports::lifecycleTailText(CrashReports::kLifecycleTailBytes);
  (void)CrashReports::lifecycleTailText(16);
  return 0;
}
