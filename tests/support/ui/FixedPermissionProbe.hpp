#pragma once
// A permission probe with set answers (the microphone's settable), for views that read it.
#include "appservices/Permissions.hpp"

class FixedPermissionProbe final : public PermissionProbe {
 public:
  explicit FixedPermissionProbe(MicAuthorization microphone = MicAuthorization::authorized) : mic(microphone) {}
  MicAuthorization mic;
  MicAuthorization microphoneAuthorization() override { return mic; }
  bool screenCapturePreflight() override { return true; }
  void requestScreenCapture() override {}
  bool isInstalled(const std::string&) override { return false; }
  int32_t automationStatus(const std::string&, bool) override { return 0; }
};
