// The web remote's DNS-SD announcement and the .local look-ups against a real avahi-daemon: the
// daemon runs in a network namespace the test makes (loopback and one veth pair whose one end
// it serves), with a system bus of the test's own, no chroot and no privilege drop, its pid file
// in a private /run. The test reaches the daemon over that bus and checks with avahi-browse.
//
// Making namespaces needs root (CI runs as root). Without permission the test skips and says
// why; as root, or with CI set, it fails instead. A missing program fails and names its package.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "OwnBus.hpp"
#include "OwnNetwork.hpp"
#include "platform/RunLoop.hpp"
#include "platform/net/MdnsLookup.hpp"
#include "remote/RemoteServer.hpp"

namespace {

const std::string kDeskAddress = "10.233.1.1";
const std::string kNodeAddress = "10.233.1.2";

bool within(double seconds, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

}  // namespace

TEST(RealAvahi, TheRemoteIsAnnouncedAndLocalNamesResolve) {
  for (const auto& [program, package] : std::vector<std::pair<std::string, std::string>>{
           {"/usr/sbin/avahi-daemon", "avahi-daemon"},
           {"/usr/bin/avahi-browse", "avahi-utils"},
           {"/usr/bin/avahi-publish", "avahi-utils"},
           {"/usr/bin/dbus-daemon", "dbus-daemon"}}) {
    if (!haveProgram(program)) FAIL() << program << " is missing: install the Debian package " << package
                                      << " (scripts/deps.sh)";
  }
  OwnNetwork net("qavahi-" + std::to_string(::getpid()), {"qa0", kDeskAddress}, {"qa1", kNodeAddress});
  std::string why;
  if (!net.make(&why)) {
    if (::geteuid() == 0 || std::getenv("CI")) FAIL() << "network namespaces cannot be made here: " << why;
    GTEST_SKIP() << "network namespaces need root (ip netns is not permitted): " << why;
  }
  OwnBus bus(OwnBus::Type::system);
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start: " << bus.output();
  SystemBusRedirect redirect(bus.address());

  const auto conf = bus.dir() / "avahi-daemon.conf";
  std::ofstream(conf) << "[server]\nhost-name=quillary-desk\ndomain-name=local\nuse-ipv4=yes\nuse-ipv6=no\n"
                         "allow-interfaces=qa0\nenable-dbus=yes\nratelimit-interval-usec=0\n"
                         "[wide-area]\nenable-wide-area=no\n"
                         "[publish]\npublish-addresses=yes\npublish-workstation=no\npublish-hinfo=no\n";
  // ip netns exec gives the daemon a mount namespace of its own: a fresh /run there keeps its
  // pid file away from the machine's.
  TestProgram daemon({"env", "DBUS_SYSTEM_BUS_ADDRESS=" + bus.address(), "ip", "netns", "exec", net.name(), "sh", "-c",
                      "mount -t tmpfs tmpfs /run && mkdir -p /run/avahi-daemon && exec avahi-daemon -f '" +
                          conf.string() + "' --no-drop-root --no-chroot --no-rlimits"});
  ASSERT_TRUE(daemon.waitFor("Server startup complete", 30)) << daemon.output();

  // The web remote, started on loopback, announces itself.
  RunLoop loop(RunLoop::ClockKind::manual);
  MainLoop::setMain(&loop);
  RemoteServer::Options options;
  options.bindAddress = "127.0.0.1";
  options.advertise = true;
  auto server = RemoteServer::make(std::weak_ptr<RemoteStore>{}, 0, options);
  server->start();
  const std::string port = std::to_string(server->port());
  ASSERT_NE(server->port(), 0);
  std::string line;
  EXPECT_TRUE(within(20, [&] {
    std::string out;
    runCommand("env DBUS_SYSTEM_BUS_ADDRESS=" + bus.address() + " timeout 10 avahi-browse -rpt _quillary._tcp", &out);
    for (std::size_t at = 0; at < out.size();) {
      const auto nl = out.find('\n', at);
      const std::string l = out.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
      if (l.starts_with("=;")) line = l;
      if (nl == std::string::npos) break;
      at = nl + 1;
    }
    return !line.empty();
  })) << daemon.output();
  std::printf("browse: %s\n", line.c_str());
  // "=;interface;IPv4;name;type;domain;host;address;port;txt": no text records.
  EXPECT_NE(line.find(";IPv4;Quillary;_quillary._tcp;local;quillary-desk.local;" + kDeskAddress + ";" + port + ";"),
            std::string::npos)
      << line;
  EXPECT_TRUE(line.ends_with(";" + port + ";")) << "text records: " << line;

  // A node's .local name, published on the other end of the link, resolves through the daemon.
  TestProgram publisher({"env", "DBUS_SYSTEM_BUS_ADDRESS=" + bus.address(), "avahi-publish", "-a", "-R",
                         "node-kitchen.local", kNodeAddress});
  ASSERT_TRUE(publisher.waitFor("Established", 20)) << publisher.output();
  std::optional<uint32_t> address;
  EXPECT_TRUE(within(20, [&] { return (address = MdnsLookup::lookupIPv4("node-kitchen.local")).has_value(); }));
  EXPECT_EQ(address, std::optional<uint32_t>(0x0ae90102u));  // 10.233.1.2
  EXPECT_FALSE(MdnsLookup::lookupIPv4("nobody-here.local", 1.0).has_value());

  server->stop();
  loop.drain();
  MainLoop::setMain(nullptr);
}
