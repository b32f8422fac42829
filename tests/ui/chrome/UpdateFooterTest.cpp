/*
 * Tests the update footer against a scripted source, and the menu's update check against real
 * message boxes. The footer tests set a state, drain the loop and compare the line, the pill and
 * the calls made. The menu tests let a real controller read a manifest from a temporary folder on
 * its worker thread, while a timer answers the boxes and records them. The shared services, the
 * build information and the timer are set up before each of those tests and undone after it.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <fstream>

#include "model/BundleInfo.hpp"
#include "platform/Settings.hpp"
#include "support/RecordingDesktop.hpp"
#include "support/TempDir.hpp"
#include "support/ui/PaintRecorder.hpp"
#include "support/ui/UiFixture.hpp"
#include "ui/kit/SharedControls.hpp"
#include "ui/chrome/UpdateFooter.hpp"

namespace {

using State = UpdateController::State;

// A source whose state the test sets; it records what the footer starts.
class FakeSource final : public UpdateSource {
 public:
  State current;
  bool autoCheckOn = false;
  std::vector<std::string> calls;
  ChangeObservers observers;

  State state() const override { return current; }
  bool autoCheck() const override { return autoCheckOn; }
  // Writes the setting as well as the flag, so that a test can follow the switch down to the
  // stored value.
  void setAutoCheck(bool on) override {
    autoCheckOn = on;
    Settings::standard().setBool(UpdateController::kAutoCheckKey, on);
    observers.changed();
  }
  // Only noted: the state does not move by itself, the test sets what comes next.
  void check() override { calls.push_back("check"); }
  void download() override { calls.push_back("download"); }
  uint64_t observe(std::function<void()> callback) override { return observers.observe(std::move(callback)); }
  void unobserve(uint64_t id) override { observers.unobserve(id); }
  std::optional<std::string> runningName() const override { return "0.2"; }
  // The state is stored before the observers are told, because they read it back through state().
  void set(State s) {
    current = std::move(s);
    observers.changed();
  }
};

Updater::Manifest manifest() {
  Updater::Manifest m;
  m.versionCode = 3;
  m.versionName = "0.3";
  m.url = "Quillary-0.3.zip";
  m.bytes = 3;
  m.notes = "Calmer sync.";
  return m;
}

}  // namespace

class UpdateFooterTest : public UiFixture {};

TEST_F(UpdateFooterTest, EachStateShowsItsLineAndThePillFollows) {
  auto source = std::make_shared<FakeSource>();
  UpdateFooter footer(valueContext(), source);
  const State states[] = {State::idle(),        State::checking(),          State::upToDate("0.2"),
                          State::available(manifest()), State::downloading(), State::downloaded("/tmp/Q.zip"),
                          State::failed("No network.")};
  for (const State& s : states) {
    source->set(s);
    drainLoop();
    // The expected wording comes from the controller's own functions, with the "0.2" that
    // runningName() gives; this ties the footer to those rules without repeating the texts.
    EXPECT_EQ(footer.stateLine().toStdString(), UpdateController::footerLine(s, "0.2"));
    EXPECT_EQ(footer.pill()->isEnabled(), UpdateController::pillEnabled(s));
    auto rec = PaintRecorder::record(*footer.pill(), footer.pill()->size());
    EXPECT_NE(rec->findText(QString::fromStdString(UpdateController::pillTitle(s))), nullptr);
  }
  // The loop compares the pill only with pillEnabled(). These two cases pin the answer itself: no
  // second start while work is under way.
  source->set(State::checking());
  drainLoop();
  EXPECT_FALSE(footer.pill()->isEnabled());
  source->set(State::downloading());
  drainLoop();
  EXPECT_FALSE(footer.pill()->isEnabled());
}

TEST_F(UpdateFooterTest, PillStartsDownloadOrCheckAndTheSwitchWritesTheSetting) {
  auto source = std::make_shared<FakeSource>();
  UpdateFooter footer(valueContext(), source);
  // The same pill does two things by state: it downloads when an update is available, and checks
  // again when up to date.
  source->set(State::available(manifest()));
  drainLoop();
  QTest::mouseClick(footer.pill(), Qt::LeftButton);
  drainLoop();
  source->set(State::upToDate("0.2"));
  drainLoop();
  QTest::mouseClick(footer.pill(), Qt::LeftButton);
  drainLoop();
  EXPECT_EQ(source->calls, (std::vector<std::string>{"download", "check"}));

  // The source starts with the automatic check off, so one click turns it on.
  QTest::mouseClick(footer.autoCheckSwitch(), Qt::LeftButton);
  EXPECT_TRUE(Settings::standard().boolValue(UpdateController::kAutoCheckKey).value_or(false));
  EXPECT_EQ(footer.autoCheckSwitch()->size(), QSize(26, 16));
}

// The menu's check through the Qt presenter: manifests as files, the build information injected.
class AlertPresenterTest : public UiFixture {
 protected:
  void SetUp() override {
    UiFixture::SetUp();
    setenv("QUILLARY_DOWNLOADS_DIR", (dir / "Downloads").c_str(), 1);
    // The running build is 2 and the manifest offers 3, which makes it an update.
    BundleInfo::overrideForTesting(BundleInfo::Map{{BundleInfo::kVersion, "2"}, {BundleInfo::kShortVersion, "0.2"}});
    DesktopServices::setShared(desktop);
    AlertPresenter::setShared(std::make_shared<QtAlertPresenter>());
    // The manifest's "bytes" and "sha256" describe exactly these three characters; change one and
    // the others must follow. Each stream is a temporary that closes at the end of its statement,
    // so the files are complete before the controller reads them.
    std::ofstream(dir / "Quillary-0.3.zip") << "abc";
    std::ofstream(dir / "mac.json")
        << R"({"versionCode":3,"versionName":"0.3","url":"Quillary-0.3.zip","bytes":3,"sha256":")"
        << "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad" << R"(","notes":"Calmer sync."})";
    controller = UpdateController::make();
    // Answers each box that comes up: records it and presses the button named in `answers`.
    QObject::connect(&answerer, &QTimer::timeout, [this] {
      // A message box runs its own event loop and holds up the code that opened it, so the answer
      // has to come from a timer that fires inside that loop.
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      // The timer fires again while a box is closing; the same box is not answered twice.
      if (!box || box == lastBox) return;
      lastBox = box;
      std::vector<AlertButton> buttons;
      for (QAbstractButton* b : box->buttons()) {
        // The default is asked first: a lone button that is both default and escape is recorded as
        // the default action.
        const auto role = b == box->defaultButton()     ? AlertButton::Role::defaultAction
                          : b == box->escapeButton()    ? AlertButton::Role::cancel
                                                        : AlertButton::Role::plain;
        buttons.push_back({b->text().toStdString(), role});
      }
      // Recorded before the click, which closes the box.
      shown.push_back(Alert{box->text().toStdString(), box->informativeText().toStdString(), buttons});
      // Answers are used up in order, and "OK" is taken when none is left. The text must match a
      // button exactly, or nothing is pressed and the box stays open.
      std::string answer = answers.empty() ? "OK" : answers.front();
      if (!answers.empty()) answers.erase(answers.begin());
      for (QAbstractButton* b : box->buttons()) {
        if (b->text().toStdString() == answer) b->click();
      }
    });
    answerer.start(10);
  }
  void TearDown() override {
    // The timer stops first and the controller goes next, before the presenter, desktop and build
    // information that it was made with are put back.
    answerer.stop();
    controller.reset();
    AlertPresenter::setShared(nullptr);
    DesktopServices::setShared(nullptr);
    BundleInfo::overrideForTesting(std::nullopt);
    UiFixture::TearDown();
  }
  void useManifest(const std::string& path) { Settings::standard().setString(UpdateController::kUpdateURLKey, path); }
  // The controller fetches on a worker thread; wait (generously) on real time.
  bool waitFor(const std::function<bool()>& done) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < 20000) {
      // Runs Qt's events, the answering timer among them, for up to 20 ms a round; the test's own
      // loop is drained separately.
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      qtLoop.drain();
    }
    // Asked once more, so the result is the condition itself and not whether time ran out.
    return done();
  }

  TempDir dir;
  std::shared_ptr<RecordingDesktop> desktop = std::make_shared<RecordingDesktop>();
  std::shared_ptr<UpdateController> controller;
  QTimer answerer;
  QMessageBox* lastBox = nullptr;
  std::vector<std::string> answers;
  std::vector<Alert> shown;
};

TEST_F(AlertPresenterTest, MenuCheckOffersTheDownloadThenReportsIt) {
  useManifest((dir / "mac.json").string());
  // One answer for each box in turn: the offer, then the report.
  answers = {"Download", "OK"};
  controller->menuCheck();
  ASSERT_TRUE(waitFor([&] { return shown.size() == 2; }));
  EXPECT_EQ(shown[0], (Alert{"Quillary 0.3 is available \u2014 Calmer sync.",
                             "You have 0.2. The download is checked against its checksum before it opens.",
                             {{"Download", AlertButton::Role::defaultAction},
                              {"Not Now", AlertButton::Role::cancel}}}));
  EXPECT_EQ(shown[1].message, "Update downloaded");
  EXPECT_EQ(shown[1].buttons, std::vector<AlertButton>{AlertButton::ok()});
  EXPECT_EQ(controller->state().kind, State::Kind::downloaded);
}

TEST_F(AlertPresenterTest, FailedCheckShowsCouldNotCheck) {
  // This file is never written, so the check fails. No answers are listed, and the box gets the
  // "OK" it falls back to.
  useManifest((dir / "missing.json").string());
  controller->menuCheck();
  ASSERT_TRUE(waitFor([&] { return shown.size() == 1; }));
  EXPECT_EQ(shown[0].message, "Couldn\u2019t check for updates");
  EXPECT_EQ(shown[0].buttons, std::vector<AlertButton>{AlertButton::ok()});
}
