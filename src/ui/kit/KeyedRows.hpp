#pragma once
// KeyedRows: the rows of a list view kept by key (a speaker id) across redraws, so a row under
// a drag or with state of its own survives the store changes it causes. A redraw begins a pass,
// takes the rows it shows in order (kept, or made for a new key) and ends the pass, which drops
// the rows not taken. GUI thread.
#include <QLayout>
#include <QWidget>
#include <map>
#include <string>
#include <vector>

template <class Row>
class KeyedRows {
 public:
  explicit KeyedRows(QLayout* layout) : layout_(layout) {}

  // Empties the layout; the rows stay until end().
  void begin() {
    while (QLayoutItem* item = layout_->takeAt(0)) delete item;
    previous_ = std::move(rows_);
    rows_.clear();
  }
  // The row for key, kept from the last pass or made now, appended to the layout.
  template <class Make>
  Row* take(const std::string& key, Make make) {
    Row* row = nullptr;
    if (auto it = previous_.find(key); it != previous_.end()) {
      row = it->second;
      previous_.erase(it);
    } else {
      row = make();
    }
    rows_[key] = row;
    layout_->addWidget(row);
    return row;
  }
  // Drops the rows this pass did not take.
  void end() {
    for (auto& [key, row] : previous_) {
      row->hide();
      row->deleteLater();
    }
    previous_.clear();
  }

  Row* find(const std::string& key) const {
    auto it = rows_.find(key);
    return it == rows_.end() ? nullptr : it->second;
  }
  // The rows in layout order.
  std::vector<Row*> inOrder() const {
    std::vector<Row*> out;
    for (int i = 0; i < layout_->count(); ++i) out.push_back(static_cast<Row*>(layout_->itemAt(i)->widget()));
    return out;
  }
  bool empty() const { return rows_.empty(); }

 private:
  QLayout* layout_;
  std::map<std::string, Row*> rows_;
  std::map<std::string, Row*> previous_;
};
