#pragma once
// TapPreference: which device is the system-audio tap: the current and the earlier tap's uids and
// names (current first), their mirror devices, and the pick among candidate devices.
// Pure; any thread but real-time.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace TapPreference {

inline constexpr std::array<std::string_view, 2> uids = {"QuillaryTap_UID", "TarnwickTap_UID"};
inline constexpr std::array<std::string_view, 2> names = {"Quillary", "Tarnwick"};
inline constexpr std::array<std::string_view, 2> mirrorUIDs = {"QuillaryTap_2_UID",
                                                               "TarnwickTap_2_UID"};
inline constexpr std::array<std::string_view, 2> mirrorNames = {"Quillary Mirror",
                                                                "TarnwickTap Mirror"};

struct Candidate {
  std::optional<std::string> uid;
  std::optional<std::string> name;
  bool isAggregate = false;
  bool usable = false;  // the device has output streams

  bool operator==(const Candidate&) const = default;
};

// Among usable, non-aggregate candidates in list order: the first whose uid is
// "QuillaryTap_UID", else the first whose uid is "TarnwickTap_UID", else the first named exactly
// "Quillary", else the first named exactly "Tarnwick"; none otherwise. The index is into the
// given list.
std::optional<std::size_t> pick(const std::vector<Candidate>& candidates);

}  // namespace TapPreference
