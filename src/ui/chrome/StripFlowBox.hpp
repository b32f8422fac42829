#pragma once
// StripFlowBox: the strip flow layout (uilogic/StripFlowLayout) as a Qt layout with
// height-for-width. Each request measures every item once by its sizeHint() (the ideal size
// for no proposal) and builds the rows anew; nothing is cached. A widget added as flexible
// counts as flexBasis and takes a share of its row's spare width. GUI thread.
#include <QLayout>
#include <vector>

#include "uilogic/StripFlowLayout.hpp"

class StripFlowBox final : public QLayout {
 public:
  explicit StripFlowBox(QWidget* parent = nullptr, StripFlowLayout flow = {});
  ~StripFlowBox() override;

  void addWidget(QWidget* widget, bool flexible);
  void addItem(QLayoutItem* item) override;
  int count() const override { return int(items_.size()); }
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;

  QSize sizeHint() const override;
  QSize minimumSize() const override;
  Qt::Orientations expandingDirections() const override { return {}; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  void setGeometry(const QRect& rect) override;

 private:
  struct Entry {
    QLayoutItem* item;
    bool flexible;
  };
  std::vector<StripFlowLayout::Subview> measure() const;

  StripFlowLayout flow_;
  std::vector<Entry> items_;
};
