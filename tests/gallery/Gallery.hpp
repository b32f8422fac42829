#pragma once
// The view gallery's registry: each entry is a view that ui_gallery renders in named states.
// Entries register themselves with a static GalleryRegistration in their own file here.
#include <QPainter>
#include <QSize>
#include <QVBoxLayout>
#include <QWidget>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <vector>

#include "ui/kit/UiContext.hpp"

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

// Every registered entry, by the name of the file that registered it and then in that file's
// order (the first call, after static initialization, fixes the list).
const std::vector<GalleryEntry>& galleryEntries();

// Registers an entry from a static object; `where` names the registering file, which orders the
// entries (see galleryEntries()).
struct GalleryRegistration {
  explicit GalleryRegistration(GalleryEntry entry, std::source_location where = std::source_location::current());
};

// A ground in one token (D.surface for panels, D.ground for the window) behind an entry's view,
// with margins around it, as the view's host shows it.
class Backdrop final : public QWidget {
 public:
  Backdrop(UiContext& context, const ColourToken& token, QMargins margins = {})
      : context_(context), token_(token), layout_(new QVBoxLayout(this)) {
    layout_->setContentsMargins(margins);
  }
  // Adds a view under the previous ones; returns it.
  template <class View>
  View* add(View* view) {
    layout_->addWidget(view);
    return view;
  }
  QVBoxLayout* layout() const { return layout_; }

 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), context_.colour(token_)); }

 private:
  UiContext& context_;
  const ColourToken& token_;
  QVBoxLayout* layout_;
};
