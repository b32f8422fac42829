/*
 * Turns a waiting crash report into a notice bar and a delayed toast, and clears them on the
 * user's answer. refresh() hops to the main loop and searches there, until one report has been
 * announced; send() and notNow() then meet in answer(). Posted work and the timer hold the notice
 * weakly, so they do nothing once it is gone.
 */
#include "appservices/CrashNotice.hpp"

#include "appservices/CrashReports.hpp"
#include "platform/MainLoop.hpp"
#include "store/AppStore.hpp"

std::shared_ptr<CrashNotice> CrashNotice::shared() {
  static const std::shared_ptr<CrashNotice> notice = make();
  return notice;
}

std::shared_ptr<CrashNotice> CrashNotice::make(std::optional<Path> folder) {
  return std::shared_ptr<CrashNotice>(new CrashNotice(std::move(folder)));
}

void CrashNotice::setStore(const std::weak_ptr<AppStore>& store) {
  // owner_before compares control blocks, so two pointers to the same store match even after it
  // expired, and setting it again tells no observer.
  bool same = !store_.owner_before(store) && !store.owner_before(store_);
  store_ = store;
  if (!same) changed();
}

void CrashNotice::refresh() {
  std::weak_ptr<CrashNotice> weak = weak_from_this();
  MainLoop::main().post([weak] {
    if (auto self = weak.lock()) self->refreshOnMain();
  });
}

void CrashNotice::refreshOnMain() {
  if (announced_) return;
  auto report = CrashReports::pendingReportURL(folder_);
  if (!report) return;  // a later refresh looks again
  announced_ = true;
  pending_ = report;
  changed();
  std::weak_ptr<CrashNotice> weak = weak_from_this();
  MainLoop::main().after(kToastDelaySeconds, [weak] {
    auto self = weak.lock();
    if (!self) return;
    if (auto store = self->store_.lock()) store->showToast(kToastText, "failure", std::nullopt, {});
  });
}

void CrashNotice::send() {
  if (!pending_) return;
  // Comes before answer(), which resets pending_.
  CrashReports::openMailDraft(*pending_);
  answer();
}

void CrashNotice::notNow() { answer(); }

void CrashNotice::answer() {
  CrashReports::acknowledgeAll(folder_);
  if (pending_) {
    pending_.reset();
    changed();
  }
  if (auto store = store_.lock()) store->dismissToast();
}

uint64_t CrashNotice::observe(std::function<void()> callback) { return observers_.observe(std::move(callback)); }

void CrashNotice::unobserve(uint64_t id) { observers_.unobserve(id); }

void CrashNotice::changed() { observers_.changed(); }
