#include "platform/system/PortalSettings.hpp"

#include <gtest/gtest.h>

#include <sdbus-c++/sdbus-c++.h>

#include "support/PrivateSessionBus.hpp"

// A variant that is itself the value of a variant: sdbus-c++ would copy a plain Variant instead of
// wrapping it, so the inner one travels under a type of its own that writes as "v".
struct InnerVariant : sdbus::Variant {};
template <>
struct sdbus::signature_of<InnerVariant> : sdbus::signature_of<sdbus::Variant> {};

namespace {

sdbus::Variant wrappedTwice(uint32_t value) {
  InnerVariant inner;
  static_cast<sdbus::Variant&>(inner) = sdbus::Variant(value);
  return sdbus::Variant(inner);
}

constexpr auto kInterface = "org.freedesktop.portal.Settings";

// A portal whose Read answers each key with a differently shaped variant.
class ShapedPortal {
 public:
  explicit ShapedPortal(const std::string& address) : connection_(sdbus::createSessionBusConnectionWithAddress(address)) {
    connection_->requestName("org.freedesktop.portal.Desktop");
    object_ = sdbus::createObject(*connection_, "/org/freedesktop/portal/desktop");
    object_->registerMethod("Read").onInterface(kInterface).implementedAs(
        [](const std::string& group, const std::string& key) -> sdbus::Variant {
          if (group != "g") throw sdbus::Error("org.freedesktop.portal.Error.NotFound", "no such group");
          if (key == "u") return sdbus::Variant(uint32_t(2));
          if (key == "twice") return wrappedTwice(1);  // older portals wrap again
          if (key == "i") return sdbus::Variant(int32_t(-3));
          if (key == "b") return sdbus::Variant(true);
          if (key == "s") return sdbus::Variant(std::string("Adwaita"));
          if (key == "list") return sdbus::Variant(std::vector<std::string>{"a", "b"});
          throw sdbus::Error("org.freedesktop.portal.Error.NotFound", "no such setting");
        });
    object_->finishRegistration();
    connection_->enterEventLoopAsync();
  }
  ~ShapedPortal() { connection_->leaveEventLoop(); }

 private:
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IObject> object_;
};

}  // namespace

TEST(PortalSettings, ReadsUnwrapTheVariantsAndAnswerNothingForWhatIsNotASetting) {
  PrivateSessionBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  ShapedPortal portal(bus.address());
  auto settings = PortalSettings::connect(bus.address(), nullptr);
  ASSERT_TRUE(settings);
  using V = PortalSettings::Value;
  const struct {
    const char* group;
    const char* key;
    std::optional<V> value;
  } cases[] = {
      {"g", "u", V(std::uint64_t(2))},
      {"g", "twice", V(std::uint64_t(1))},
      {"g", "i", V(std::int64_t(-3))},
      {"g", "b", V(true)},
      {"g", "s", V(std::string("Adwaita"))},
      {"g", "list", std::nullopt},     // a container is no setting
      {"g", "missing", std::nullopt},  // the portal's error
      {"other", "u", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(settings->read(c.group, c.key), c.value) << c.group << "/" << c.key;
}

TEST(PortalSettings, NoBusOrNoPortalAnswersNothing) {
  EXPECT_EQ(PortalSettings::connect("", nullptr), nullptr);
  EXPECT_EQ(PortalSettings::connect("unix:path=/nonexistent/quillary-bus", nullptr), nullptr);
  PrivateSessionBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  auto settings = PortalSettings::connect(bus.address(), nullptr);  // a bus, but nobody owns the portal's name
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->read("org.freedesktop.appearance", "color-scheme"), std::nullopt);
}
