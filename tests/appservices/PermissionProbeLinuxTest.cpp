// The desktop permission probe on a private session bus, with HOME and every XDG folder in a
// temporary folder and XDG_DATA_DIRS naming an empty one (the machine's own entries do not
// count): Spotify is allowed while its MPRIS name has an owner, otherwise "open the app"; without
// its desktop entry it is not installed; Music never is; microphone and screen are allowed.
#include <gtest/gtest.h>

#include <sdbus-c++/sdbus-c++.h>

#include <fstream>

#include "appservices/Permissions.hpp"
#include "platform/RunLoop.hpp"
#include "support/PrivateDbus.hpp"
#include "support/TempDir.hpp"

namespace {

TEST(PermissionProbeLinux, RowsFollowTheBusAndTheDesktopEntries) {
  TempDir dir;
  PrivateDbus bus(dir.path());
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  std::filesystem::create_directories(dir / "empty");
  setenv("XDG_DATA_DIRS", (dir / "empty").c_str(), 1);
  const auto entry = dir / "data" / "applications" / "spotify.desktop";
  std::filesystem::create_directories(entry.parent_path());
  std::ofstream(entry) << "[Desktop Entry]\nName=Spotify\n";

  RunLoop loop;
  MainLoop::setMain(&loop);
  auto model = PermissionsModel::make();
  auto settled = [&](PermissionState spotify) {
    model->refresh();
    return loop.runUntil([&] {
      return model->states().at(PermissionKind::automationSpotify) == spotify &&
             model->states().at(PermissionKind::automationMusic) == PermissionState::notInstalled;
    }, 20);
  };

  EXPECT_TRUE(settled(PermissionState::notRunning));
  EXPECT_EQ(model->states().at(PermissionKind::microphone), PermissionState::allowed);
  EXPECT_EQ(model->states().at(PermissionKind::screenRecording), PermissionState::allowed);
  {
    auto player = sdbus::createSessionBusConnectionWithAddress(bus.address());
    player->requestName("org.mpris.MediaPlayer2.spotify");
    EXPECT_TRUE(settled(PermissionState::allowed));
  }
  EXPECT_TRUE(settled(PermissionState::notRunning)) << "the name went with its connection";
  std::filesystem::remove(entry);
  EXPECT_TRUE(settled(PermissionState::notInstalled));

  model.reset();
  loop.runFor(0.02);
  MainLoop::setMain(nullptr);
}

TEST(PermissionProbeLinux, NoSessionBusIsUnreadableAndNeverAllowed) {
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
  EXPECT_EQ(Permissions::automationStatus("com.spotify.client", false), -1);
  EXPECT_EQ(Permissions::automationState(-1, true), PermissionState::notYet);
  EXPECT_EQ(Permissions::automationStatus("com.apple.Music", true), -1);
}

}  // namespace
