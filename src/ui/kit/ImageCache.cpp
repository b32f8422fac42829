/*
 * Pairs a list in order of use with a hash of iterators into it, so lookup, reordering and
 * eviction need no search through the list; both must change together.
 */
#include "ui/kit/ImageCache.hpp"

std::optional<QImage> ImageCache::find(const QString& key) {
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  // Splicing moves the node without invalidating the iterator that index_ holds.
  order_.splice(order_.begin(), order_, *it);
  return (*it)->image;
}

void ImageCache::insert(const QString& key, const QImage& image, qsizetype cost) {
  if (auto it = index_.find(key); it != index_.end()) {
    cost_ -= (*it)->cost;
    order_.erase(*it);
    index_.erase(it);
  }
  order_.push_front(Entry{key, image, cost});
  index_.insert(key, order_.begin());
  cost_ += cost;
  // With a budget of 100, adding 50 to an older 60 and a newer 30 makes 140; dropping the 60
  // leaves 80 and stops.
  while (cost_ > budget_ && order_.size() > 1) {
    const Entry& last = order_.back();
    cost_ -= last.cost;
    index_.remove(last.key);
    order_.pop_back();
  }
}

void ImageCache::clear() {
  index_.clear();
  order_.clear();
  cost_ = 0;
}
