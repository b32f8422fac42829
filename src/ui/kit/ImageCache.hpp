#pragma once
// ImageCache: images kept by key up to a budget. Each image is put in with a cost (its bytes, or
// whatever the owner counts); when the costs together would go over the budget, the images used
// least recently go first. The image put in last always stays, even alone over the budget: it
// is the one being painted, and dropping it would only make the next paint build it again.
// GUI thread.
#include <QHash>
#include <QImage>
#include <QString>
#include <list>
#include <optional>

class ImageCache {
 public:
  explicit ImageCache(qsizetype budget) : budget_(budget) {}

  // The image kept for key, now the most recently used; none when it is not kept.
  std::optional<QImage> find(const QString& key);
  // Keeps image under key (replacing what key held) as the most recently used, then lets go of
  // the least recently used until the total cost is within the budget.
  void insert(const QString& key, const QImage& image, qsizetype cost);

  qsizetype budget() const { return budget_; }
  qsizetype cost() const { return cost_; }
  int count() const { return int(index_.size()); }
  bool contains(const QString& key) const { return index_.contains(key); }
  void clear();

 private:
  struct Entry {
    QString key;
    QImage image;
    qsizetype cost = 0;
  };
  using Order = std::list<Entry>;  // most recently used first

  qsizetype budget_;
  qsizetype cost_ = 0;
  Order order_;
  QHash<QString, Order::iterator> index_;
};
