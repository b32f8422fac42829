#pragma once
// Relocation: the one-time offer to move the program into the user's own programs folder
// (~/.local/bin) and reopen it from there, when it runs from a removable medium or a mounted
// image (/media, /run/media), a temporary folder (/tmp, /var/tmp: an archive opened in place) or
// the Downloads folder. The place is read from the running executable's path. Every platform call
// goes through a RelocationHost; the system's host moves the executable with the file system's
// calls and never offers a move to a program run from its build folder. Main thread; the alerts
// are modal.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "appservices/AlertPresenter.hpp"

class RelocationHost {
 public:
  virtual ~RelocationHost() = default;
  // The running executable's path (empty: no move is ever offered) and the user's home folder.
  virtual std::string bundlePath() = 0;
  virtual std::string homePath() = 0;
  // "relocation.declined".
  virtual bool declined() = 0;
  virtual void setDeclined(bool value) = 0;
  // Shows a modal alert; the chosen button's index (AlertPresenter::kNoChoice for none).
  virtual int showAlert(const Alert& alert) = 0;
  virtual void activateApplication() = 0;
  virtual bool existsAt(const std::string& path) = 0;
  // Each answers none on success, else the system's description of the failure.
  virtual std::optional<std::string> moveToTrash(const std::string& path) = 0;
  virtual std::optional<std::string> copyItem(const std::string& from, const std::string& to) = 0;
  virtual std::optional<std::string> moveItem(const std::string& from, const std::string& to) = 0;
  // Starts a process that outlives this one; false when it cannot start.
  virtual bool startProcess(const std::vector<std::string>& argv) = 0;
  // The ordinary quit.
  virtual void terminate() = 0;
  // The file to move for a copy that runs from a temporary folder; none when it cannot be learnt.
  virtual std::optional<std::string> translocationOriginal(const std::string& path) = 0;
};

// The system's host (see the header comment).
std::shared_ptr<RelocationHost> makeSystemRelocationHost();

namespace Relocation {

// diskImage: a removable medium or a mounted image; translocated: a temporary folder.
enum class Place { diskImage, translocated, downloads };

inline constexpr char kDeclinedKey[] = "relocation.declined";
// The reopening shell's command: it waits for this copy to quit, then runs the moved one. The
// destination is its "$0", never part of the text.
inline constexpr char kReopenCommand[] = "sleep 1; exec \"$0\"";
inline constexpr char kFinderAdvice[] =
    " In the file manager, drag Quillary into Applications, then open it from there.";

std::optional<Place> place(const std::string& executablePath, const std::string& home);
// True when the program has begun to quit and reopen from ~/.local/bin (or found nothing to
// move); false in every other case.
bool offerIfNeeded(RelocationHost& host);
bool offerIfNeeded();
// The file to move: for a copy in a temporary folder the host's answer, else the path itself;
// none when unknown.
std::optional<std::string> originalURL(RelocationHost& host, const std::string& path);
// None when the move and the reopening began (or nothing had to move); else a sentence and
// whether the program is in ~/.local/bin now.
std::optional<std::pair<std::string, bool>> move(RelocationHost& host, const std::string& executable,
                                                 bool fromDiskImage);

}  // namespace Relocation
