#include "appservices/AlertPresenter.hpp"

#include <mutex>

namespace {

std::mutex presenterMutex;
std::shared_ptr<AlertPresenter> presenter;

}  // namespace

std::shared_ptr<AlertPresenter> AlertPresenter::shared() {
  std::lock_guard<std::mutex> lock(presenterMutex);
  return presenter;
}

void AlertPresenter::setShared(std::shared_ptr<AlertPresenter> given) {
  std::lock_guard<std::mutex> lock(presenterMutex);
  presenter = std::move(given);
}
