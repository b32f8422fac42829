#pragma once
// AppStoreRules: the store's nested value types and its pure static members. AppStore derives
// from it, so they read as AppStore::TaskFailure, AppStore::shortName and AppStore::Grade, while
// checks and instruments call them here without building a store, an engine or a discovery.
// Everything here is pure: it includes only model, nodes and platform. Any thread.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "model/CalSource.hpp"
#include "model/DeviceKind.hpp"
#include "model/Grade.hpp"
#include "model/Role.hpp"
#include "model/SpeakerDevice.hpp"
#include "model/TaskKind.hpp"
#include "nodes/link/Tier.hpp"
#include "platform/image/Image.hpp"
#include "store/rules/StageLayout.hpp"

class Settings;

struct AppStoreRules {
  using Time = std::chrono::system_clock::time_point;
  // The date before every other date the store keeps ("never"): far enough back that every
  // real date is after it, near enough that differences to now stay representable.
  static constexpr Time kDistantPast{std::chrono::seconds(-6'000'000'000LL)};

  // Aliases the property list uses (a macro argument cannot hold a comma).
  using IdSet = std::set<std::string>;
  using DateMap = std::map<std::string, Time>;
  using RoleCodes = std::vector<std::vector<std::string>>;  // per channel, sorted role codes
  using RoleCodesMap = std::map<std::string, RoleCodes>;
  using HistoryMap = std::map<std::string, std::vector<double>>;
  using TaskTextMap = std::map<TaskKind, std::string>;
  using CountMap = std::map<std::string, int>;
  using NameMap = std::map<std::string, std::string>;
  using EpochMap = std::map<std::string, std::uint64_t>;
  using Bytes = std::vector<std::uint8_t>;
  using ImageRef = std::shared_ptr<const Image>;

  // The grade of one member: the model's grading, re-exported.
  using Grade = ::Grade;
  using GradeSample = ::GradeSample;

  // The last failed start (no kind) or maintenance task (its kind), with its sentence and date.
  struct TaskFailure {
    std::optional<TaskKind> kind;
    std::string message;
    Time date = kDistantPast;
    bool operator==(const TaskFailure&) const = default;
  };

  // One row of the activity log; fixed at creation.
  struct Activity {
    std::string id;  // a fresh UUID
    Time date = kDistantPast;
    std::string text;
    bool operator==(const Activity&) const = default;
  };

  // The seat audition's target: one device and one role.
  struct AuditionTarget {
    std::string uid;
    Role role = Role::L;
    bool operator==(const AuditionTarget&) const = default;
  };

  // One saved scene: every listed device's roles, trims, preset and voicing, and the store's
  // master, separation and room-EQ switch. Stored as JSON (encodeScenes/decodeScenes).
  struct SceneDef {
    struct SceneDevice {
      RoleCodes roles;
      std::vector<double> trims;
      std::string preset;
      double loud = 0, bass = 0, exciter = 0, bleed = 0, xover = 0, delay = 0, center = 0;
      bool operator==(const SceneDevice&) const = default;
    };
    std::string id;  // UUID text
    std::string name;
    double master = 1.0;
    double separation = 1.0;
    bool eqOn = true;
    std::map<std::string, SceneDevice> devices;
    bool operator==(const SceneDef&) const = default;
  };

  // The watch of the set scene: its members and the newcomers held out of it (their roles per
  // channel). Stored as JSON (encodeSceneWatch/decodeSceneWatch).
  struct SceneWatch {
    std::optional<std::string> sceneID;
    std::string name;
    IdSet members;
    RoleCodesMap newcomers;
    bool operator==(const SceneWatch&) const = default;
  };

  // A node followed to a new address, checked later.
  struct FollowCheck {
    std::string ip;
    Time at = kDistantPast;
    bool operator==(const FollowCheck&) const = default;
  };

  // Caches of the now-playing artwork and the face, each keyed by the track's identity.
  struct ArtJPEG {
    std::string identity;
    Bytes jpg;
    bool operator==(const ArtJPEG&) const = default;
  };
  struct ArtBase64 {
    std::string identity;
    std::string b64;
    bool operator==(const ArtBase64&) const = default;
  };
  struct Artless {
    std::string identity;
    Time at = kDistantPast;
    bool operator==(const Artless&) const = default;
  };
  struct FaceMark {
    std::string identity;
    Bytes png;
    bool operator==(const FaceMark&) const = default;
  };
  struct FaceArt {
    std::string identity;
    ImageRef image;  // compared by identity
    bool operator==(const FaceArt&) const = default;
  };

  // The player identifiers whose tracks may carry an Atmos bed, and those that play lossless.
  // On Linux a player's bundle id is its MPRIS desktop entry, which never equals these, so
  // both claims stay false here.
  inline static const std::set<std::string> atmosBedSources{"com.apple.Music"};
  inline static const std::set<std::string> losslessSources{"com.apple.Music"};

  // The layouts an arrangement proposal can be asked for (`auto` is spelled `automatic`).
  enum class ArrangeLayout : std::uint8_t { automatic, stereo, anchor };

  // A proposed arrangement: the devices it changes, in order, and why this layout.
  struct ArrangePlan {
    struct Move {
      std::string id;
      std::vector<RoleSet> roles;  // per channel position; later channels become unrouted
      std::string line;            // e.g. "Kitchen → bass"
      bool operator==(const Move&) const = default;
    };
    std::vector<Move> moves;
    std::string reasoning;
    bool operator==(const ArrangePlan&) const = default;
  };

  // One row of the placement suggestions: a routed device's distance from the listener and the
  // delay that would align it with the farthest one.
  struct PlacementSuggestion {
    std::string uid;
    std::string name;
    double distanceM = 0;
    double suggestedDelayMs = 0;
    double appliedMs = 0;
    bool operator==(const PlacementSuggestion&) const = default;
  };

  // How the last calibration was measured (the model's value, under the store's name).
  using CalSource = ::CalSource;

  // One row of the calibration section's arrival list: a speaker's short name, its measured
  // arrival and, when one was measured, its margin (both ms).
  struct CalArrivalRow {
    std::string name;
    double ms = 0;
    std::optional<double> marginMs;
    bool operator==(const CalArrivalRow&) const = default;
  };

  // One lane of the what-is-playing report: a role code (or the engine's code), a few words on
  // what the lane carries, and its share ("1×", "1/3").
  struct PlayingNowRow {
    std::string code;
    std::string what;
    std::string share;
    bool operator==(const PlayingNowRow&) const = default;
  };

  // ---- calibration records in the user defaults (any thread) ----
  // "cal.source": "phone" gives a phone named by "cal.sourceName" (empty when missing), "mac"
  // the host; any other value or none gives none.
  static std::optional<CalSource> calSource(const Settings& settings);
  // Records the source through the model's one writer.
  static void saveCalSource(const CalSource& source, Settings& settings);
  // The phone microphone's timing offset for a device ("cal.phoneOffsetMs." + uid) in ms; none
  // when the key is unset or its number is not finite.
  static std::optional<double> phoneOffsetMs(const std::string& uid, const Settings& settings);
  // A stored map of numbers: data that decodes as a JSON object of text keys to numbers, else
  // a dictionary value whose values are all numbers, else an empty map (undecodable data falls
  // through to the dictionary reading).
  static std::map<std::string, double> jsonDoubleMap(const std::string& key, const Settings& settings);
  // The data under key decoded as a JSON object whose values are all numbers; none otherwise.
  static std::optional<std::map<std::string, double>> jsonNumberObject(const std::string& key,
                                                                       const Settings& settings);

  // The kind of speaker a device's name suggests (lower-cased; the first matching word wins).
  static DeviceKind inferKind(std::string_view name);

  // The stage place a device's roles suggest; none for no roles.
  static std::optional<StageLayout::Point> roleSlot(RoleSet roles);
  // True when a layout name ("7.1.4") has at least three pieces split at "." and the third is a
  // decimal integer above 0.
  static bool hasHeights(std::string_view layoutName);

  // A device name for notices: whole below 19 user-perceived characters, else its first 16
  // and "…".
  static std::string shortName(std::string_view name);

  // ---- scenes and holds: role code lists and their stored forms (AppStoreRulesScenes.cpp) ----
  // A device's roles as one code list per channel, each sorted as text (empty when unrouted).
  static RoleCodes roleCodes(const SpeakerDevice& device);
  // The roles of a stored code list; texts that are not role codes are dropped.
  static RoleSet roleSet(const std::vector<std::string>& codes);
  // Gives channel j the roles of codes[j], for every j below the device's channel count.
  static void restoreRoles(SpeakerDevice& device, const RoleCodes& codes);
  // The JSON of the scene list; none when a number is not finite (JSON has no NaN, and one such
  // number would make the whole stored list unreadable).
  static std::optional<Bytes> encodeScenes(const std::vector<SceneDef>& scenes);
  // None when the data is not a scene list (a missing key, a wrong type, an id that is not a UUID).
  static std::optional<std::vector<SceneDef>> decodeScenes(const Bytes& data);
  static Bytes encodeSceneWatch(const SceneWatch& watch);
  static std::optional<SceneWatch> decodeSceneWatch(const Bytes& data);
  // Device id → role codes per channel, as one JSON object (codes sorted on the way out).
  static Bytes encodeRoleCodesMap(const RoleCodesMap& map);
  static std::optional<RoleCodesMap> decodeRoleCodesMap(const Bytes& data);

  // The routed lanes a lighter stream would silence: for lighter(T) those above T's lane count,
  // ascending; none otherwise.
  static std::vector<int> lanesCut(const NetNode::Admission& verdict, const std::vector<int>& routedLanes);

  // The dominant vivid hue of RGBA bytes (red, green, blue, alpha; alpha ignored; a partial
  // last pixel ignored), in degrees 0 ≤ h < 360: pixels with value and saturation ≥ 0.3 vote
  // value × saturation into 18 bins of 20°; the heaviest bin wins (ties: the lower bin) and
  // gives its weighted mean angle. None when no pixel qualifies.
  static std::optional<double> vibrantHue(const std::vector<std::uint8_t>& rgba);
  // vibrantHue of the picture drawn into a zeroed 32 × 32 premultiplied RGBA bitmap with
  // bilinear scaling (transparent parts turn black and never count). None for an empty picture.
  static std::optional<double> artAccentHue(const Image& image);

  // The grading rule of the model and the node sampling, under the store's names.
  static GradeLink linkClass(const GradeSample& sample);
  static Grade grade(const GradeSample& sample);
  static std::map<std::string, std::string> gradeDict(const Grade& grade);
  static GradeSample::NodeSample nodeSample(const std::string& uid);
};
