/*
 * Keeps two parallel vectors in step: storage_[i] holds the samples, and buffers_[i] describes
 * them with a raw pointer into that storage. Building and copying both end in relink(), because a
 * pointer is only right for the object whose storage it points into.
 */
#include "platform/AudioBufferList.hpp"

#include <algorithm>

OwnedAudioBufferList::OwnedAudioBufferList(std::initializer_list<Shape> shapes) {
  build(std::vector<Shape>(shapes));
}

OwnedAudioBufferList::OwnedAudioBufferList(const std::vector<Shape>& shapes) { build(shapes); }

OwnedAudioBufferList::OwnedAudioBufferList(const OwnedAudioBufferList& other)
    : storage_(other.storage_), buffers_(other.buffers_) {
  // Until this runs, the copied entries still point at other's samples.
  relink();
}

OwnedAudioBufferList& OwnedAudioBufferList::operator=(const OwnedAudioBufferList& other) {
  if (this != &other) {
    storage_ = other.storage_;
    buffers_ = other.buffers_;
    relink();
  }
  return *this;
}

void OwnedAudioBufferList::build(const std::vector<Shape>& shapes) {
  storage_.clear();
  buffers_.clear();
  for (const Shape& s : shapes) {
    storage_.emplace_back(std::size_t(s.channels) * s.frames, 0.0f);
    buffers_.push_back(AudioBuffer{s.channels, s.channels * s.frames * 4u, nullptr});
  }
  relink();
}

void OwnedAudioBufferList::relink() {
  for (std::size_t i = 0; i < buffers_.size(); ++i) buffers_[i].data = storage_[i].data();
}

void OwnedAudioBufferList::zero() {
  for (auto& s : storage_) std::fill(s.begin(), s.end(), 0.0f);
}
