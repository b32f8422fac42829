/*
 * Writes a bus configuration, starts dbus-daemon on it and publishes the address once the socket
 * is ready. A failed start leaves the address empty.
 */
#include "OwnBus.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

OwnBus::OwnBus(Type type) {
  ::chmod(dir_.path().c_str(), 0755);
  const auto socket = dir_ / "bus";
  const auto config = dir_ / "bus.conf";
  {
    // The inner scope closes the stream, so the whole configuration is written before the daemon
    // reads it.
    std::ofstream f(config);
    f << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
      << "  <type>" << (type == Type::system ? "system" : "session") << "</type>\n"
      << "  <listen>unix:path=" << socket.string() << "</listen>\n"
      << "  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow user=\"*\"/>\n"
         "    <allow own=\"*\"/>\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
  }
  // --print-address makes the daemon announce its address, the output awaited below; --nofork
  // keeps it as our child.
  daemon_.emplace(std::vector<std::string>{"dbus-daemon", "--config-file=" + config.string(), "--nofork",
                                           "--nopidfile", "--print-address"});
  if (daemon_->waitFor("unix:path=", 20)) {
    // Other users connect through the socket itself.
    for (int i = 0; i < 200 && !std::filesystem::exists(socket); ++i) ::usleep(10000);
    ::chmod(socket.c_str(), 0777);
    // Built from the path, since the printed address also carries a guid.
    address_ = "unix:path=" + socket.string();
  }
}

bool haveProgram(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }
