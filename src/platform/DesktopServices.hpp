#pragma once
// DesktopServices: the user's desktop, asked to compose a mail with an attachment, open a URL,
// show a file in the file manager or start one of its programs. The system backend starts the desktop's own helpers
// (xdg-email, xdg-open, the file manager's D-Bus interface) as child processes with an argument
// vector, never through a shell, and reaps them off the calling thread, since a mail client may
// not return at once. Tests install a recording double with setShared().
//
// Any thread; every request returns at once.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

class DesktopServices {
 public:
  virtual ~DesktopServices() = default;

  // Whether a mail draft with this attachment can be composed (a composer exists and the file
  // exists).
  virtual bool canComposeMail(const std::filesystem::path& attachment) const = 0;
  // Opens a new mail draft to recipient with subject and the file attached; nothing is sent.
  virtual void composeMail(const std::string& recipient, const std::string& subject,
                           const std::filesystem::path& attachment) = 0;
  // Opens url with the user's preferred application.
  virtual void openURL(const std::string& url) = 0;
  // Shows file selected in the file manager, else opens its folder.
  virtual void revealFile(const std::filesystem::path& file) = 0;
  // Starts the program argv[0] (looked up in PATH) with the arguments of argv; it is not waited
  // for. An empty vector does nothing.
  virtual void startProgram(const std::vector<std::string>& argv) = 0;

  // Whether name is an executable file in one of the PATH folders.
  static bool isOnPath(const std::string& name);

  // The process's desktop: the system backend unless a test replaced it.
  static std::shared_ptr<DesktopServices> shared();
  // Replaces the shared desktop; none restores the system backend.
  static void setShared(std::shared_ptr<DesktopServices> desktop);
};

// The system backend (xdg-utils and the session bus's file manager).
std::shared_ptr<DesktopServices> makeSystemDesktopServices();
