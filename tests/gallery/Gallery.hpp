#pragma once
// The view gallery's registry: each entry is a view that ui_gallery renders in named states.
// Entries register themselves with a static GalleryRegistration in their own file here.
#include <QSize>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/UiContext.hpp"

// What an entry's views are made with: the gallery's look, and a store made on first use.
class GalleryEnv {
 public:
  virtual ~GalleryEnv() = default;
  // A context without a store, for views that only draw values.
  virtual UiContext& valueContext() = 0;
  // A context over a fixture store (recording engine, scripted discovery, every port 0).
  virtual UiContext& storeContext() = 0;
};

struct GalleryEntry {
  std::string name;
  std::vector<std::string> states;
  std::function<QSize(const std::string& state)> size;
  std::function<std::unique_ptr<QWidget>(GalleryEnv& env, const std::string& state)> make;
};

const std::vector<GalleryEntry>& galleryEntries();

struct GalleryRegistration {
  explicit GalleryRegistration(GalleryEntry entry);
};
