#pragma once
// RemotePairView: the phone pairing panel: the pairing QR code and link, the TV face link, the
// owner-link copy, the guest volume ceiling and "forget all phones". 292 points wide. Nothing
// is cached: the link, the code and the face link are read again whenever the panel is shown,
// when tokenGen changes (a new token) and when a store value it reads changes. While the token
// could not be saved a line under the link says the link lasts only until quit. GUI thread.
#include <QImage>
#include <QWidget>

#include "ui/kit/UiContext.hpp"

class CapsuleSlider;
class QLabel;
class QPushButton;
class QVBoxLayout;
class WrappingText;

// The QR code drawn at 220 × 220 points with no smoothing, on white, clipped to a rounded
// rectangle of radius 10.
class QrCodeView final : public QWidget {
 public:
  static constexpr int kSide = 220;
  static constexpr double kCorner = 10;

  explicit QrCodeView(QWidget* parent = nullptr);
  void setImage(QImage image);
  const QImage& image() const { return image_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QImage image_;
};

class RemotePairView final : public QWidget {
 public:
  static constexpr int kWidth = 292;

  explicit RemotePairView(UiContext& context, QWidget* parent = nullptr);

  int tokenGen() const { return tokenGen_; }
  // The parts, for tests and the gallery (code, link, face and copy exist only with a link).
  QrCodeView* qrCode() const { return qr_; }
  QLabel* linkLabel() const { return link_; }
  QLabel* faceLabel() const { return face_; }
  QPushButton* copyButton() const { return copy_; }
  QLabel* noAddressLabel() const { return noAddress_; }
  // Beside the link while its token could not be saved.
  QLabel* unsavedLabel() const { return unsaved_; }
  WrappingText* ceilingLabel() const { return ceilingLabel_; }
  CapsuleSlider* ceilingSlider() const { return ceiling_; }
  QPushButton* forgetButton() const { return forget_; }

  void copyOwnerLink();
  void forgetAllPhones();
  // Reads the link, the code and the face link again.
  void rebuild();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void fitHost();

  UiContext& context_;
  int tokenGen_ = 0;
  QVBoxLayout* column_;
  QWidget* block_ = nullptr;  // the code block, or the no-address sentence
  QrCodeView* qr_ = nullptr;
  QLabel* link_ = nullptr;
  QLabel* face_ = nullptr;
  QPushButton* copy_ = nullptr;
  QLabel* noAddress_ = nullptr;
  QLabel* unsaved_ = nullptr;
  WrappingText* ceilingLabel_ = nullptr;
  CapsuleSlider* ceiling_ = nullptr;
  QPushButton* forget_ = nullptr;
};
