/*
 * Works out which button Return and Escape take, and keeps the process's presenter behind a mutex,
 * handing out shared copies so that one in use outlives its replacement.
 */
#include "appservices/AlertPresenter.hpp"

#include <mutex>

namespace {

std::mutex presenterMutex;
std::shared_ptr<AlertPresenter> presenter;

}  // namespace

std::optional<std::size_t> Alert::defaultButton() const {
  bool destructive = false;
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    if (buttons[i].role == AlertButton::Role::defaultAction) return i;
    destructive = destructive || buttons[i].role == AlertButton::Role::destructive;
  }
  // Delete (destructive) with Cancel gives Cancel's index; Delete alone gives none, and so do
  // plain buttons with a Cancel.
  return destructive ? cancelButton() : std::nullopt;
}

std::optional<std::size_t> Alert::cancelButton() const {
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    if (buttons[i].role == AlertButton::Role::cancel) return i;
  }
  return std::nullopt;
}

std::shared_ptr<AlertPresenter> AlertPresenter::shared() {
  std::lock_guard<std::mutex> lock(presenterMutex);
  return presenter;
}

void AlertPresenter::setShared(std::shared_ptr<AlertPresenter> given) {
  std::lock_guard<std::mutex> lock(presenterMutex);
  presenter = std::move(given);
}
