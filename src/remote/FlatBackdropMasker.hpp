#pragma once
// FlatBackdropMasker: our own small subject mask, for the one kind of cover a classical method
// reads reliably: a subject in front of a near-uniform backdrop (studio portraits, product
// shots, plain-colour sleeves). Every other cover gets "no instances", and the face then shows
// the art without a cut-out: a wrong shape on the TV is worse than none.
//
// 1. The border ring (the outer kRingPercent of each side) must lie mostly within a colour
//    distance of its median colour: that colour is the backdrop.
// 2. The background is the backdrop-coloured area reached from the border, plus enclosed
//    backdrop-coloured holes of real size; small backdrop-coloured spots inside the subject stay
//    part of it.
// 3. The subject is every other pixel, keeping only the connected parts of real size.
// Integer maths and a fixed order: the same picture always gives the same mask.
#include "remote/ForegroundMasker.hpp"

class FlatBackdropMasker final : public ForegroundMasker {
 public:
  // Largest RGB distance (Euclidean, 0…255 levels) at which a pixel still counts as backdrop:
  // above camera noise and backdrop shading, below a subject's contrast with its backdrop.
  static constexpr int kColourDistance = 40;
  // Width of the border ring, percent of each side (at least kRingMinPixels).
  static constexpr int kRingPercent = 3;
  static constexpr int kRingMinPixels = 2;
  // Share of ring pixels that must be backdrop-coloured, percent; below it the backdrop is no
  // flat colour and the cover is left alone.
  static constexpr int kRingAgreementPercent = 85;
  // A subject part is kept when at least this percent of the largest part; smaller ones are specks.
  static constexpr int kPartPercent = 5;
  // An enclosed backdrop-coloured area is a hole (the backdrop seen through the subject) when at
  // least this percent of the subject-coloured area; smaller ones are details of the subject.
  static constexpr int kHolePercent = 5;

  std::optional<ForegroundMask> instances(const Image& image) override;
};
