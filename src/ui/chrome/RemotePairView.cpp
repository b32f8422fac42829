/*
 * Builds a pairing panel from fixed parts and one replaceable block. The constructor lays out the
 * heading, the ceiling slider and the forget button once; rebuild() deletes the block and makes it
 * anew from the server's current link, as a QR code with its texts and copy button, or as one
 * sentence when there is no link or code. Showing the panel, certain store changes and a new token
 * lead to a rebuild, which ends by fitting the host window to the new height. The slider works
 * directly on the store through a binding.
 */
#include "ui/chrome/RemotePairView.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

#include "remote/FaceBeacon.hpp"
#include "remote/RemoteServer.hpp"
#include "store/AppStore.hpp"
#include "ui/kit/KitFont.hpp"
#include "ui/kit/KitShapes.hpp"
#include "ui/kit/KitText.hpp"
#include "ui/bridge/QtImage.hpp"
#include "ui/kit/SharedControls.hpp"
#include "ui/bridge/StoreSignal.hpp"
#include "ui/kit/TokenLabel.hpp"
#include "ui/kit/WrappingText.hpp"
#include "uilogic/ChromeBarRules.hpp"

namespace {

constexpr int kPairInset = 16;
constexpr int kSpacing = 14;
constexpr int kHeadingSpacing = 4;
constexpr int kCeilingSpacing = 10;
constexpr double kCeilingWidth = 120;
constexpr const char* kOwnerCopied = "Owner link copied \u2014 open it on YOUR phone; it unlocks the zone controls there.";

QFont mono(double points) { return kitFont(points, FontWeight::regular, true); }

// A one-point rule in D.hair.
class PairDivider final : public QWidget {
 public:
  explicit PairDivider(UiContext& context) : context_(context) { setFixedHeight(1); }

 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), context_.colour(D::hair)); }

 private:
  UiContext& context_;
};

// Made without a parent; the layout it is added to gives it one, and that widget then owns it.
QPushButton* pushButton(const QString& title) {
  auto* button = new QPushButton(title);
  button->setFont(mono(11));
  return button;
}

}  // namespace

QrCodeView::QrCodeView(QWidget* parent) : QWidget(parent) {
  setFixedSize(kSide, kSide);
  setAttribute(Qt::WA_TranslucentBackground);
}

void QrCodeView::setImage(QImage image) {
  image_ = std::move(image);
  update();
}

void QrCodeView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  const QRectF r(0, 0, kSide, kSide);
  const QPainterPath clip = roundedRect(r, kCorner);
  // White lies under the image whatever the theme, and fills the square alone while no image is
  // set.
  p.fillPath(clip, Qt::white);
  p.setClipPath(clip);
  // Smoothing would blur the edges between dark and light squares when the image is scaled.
  p.setRenderHint(QPainter::SmoothPixmapTransform, false);
  p.drawImage(r, image_);
}

RemotePairView::RemotePairView(UiContext& context, QWidget* parent) : QWidget(parent), context_(context) {
  setAttribute(Qt::WA_TranslucentBackground);
  setFixedWidth(kWidth);
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(kPairInset, kPairInset, kPairInset, kPairInset);
  column_->setSpacing(kSpacing);

  auto* heading = new QVBoxLayout;
  heading->setSpacing(kHeadingSpacing);
  heading->addWidget(new KitText(context_, "Phone", kitFont(14, FontWeight::semibold), Shade{&D::ink}));
  heading->addWidget(new TokenLabel(context_, "Scan to control the array from your phone.", mono(11), Shade{&D::ink2}));
  heading->addWidget(new TokenLabel(
      context_, "Android: the same code turns the phone into a speaker (get the player app on that page).", mono(11),
      Shade{&D::ink2}));
  // The heading has to stay the only item before the block, because rebuild() inserts at index 1.
  column_->addLayout(heading);
  // The code block (index 1) is put in by rebuild().
  column_->addWidget(new PairDivider(context_));

  // The slider and its readout keep their widths; the name takes what the row has left and wraps
  // onto a second line when it does not fit beside them.
  auto* ceilingRow = new QHBoxLayout;
  ceilingRow->setSpacing(kCeilingSpacing);
  ceilingLabel_ = new WrappingText(context_, kitFont(12, FontWeight::semibold), Shade{&D::ink2});
  ceilingLabel_->setText(QStringLiteral("Guest ceiling"));
  ceilingRow->addWidget(ceilingLabel_, 1, Qt::AlignVCenter);
  // The slider's callbacks keep this plain pointer, so the store must outlive the panel.
  AppStore* store = context_.store.get();
  ceiling_ = new CapsuleSlider(
      context_, Binding<double>{[store] { return store->remoteMaxVolume.get(); },
                                [store](double v) { store->remoteMaxVolume.set(v); }},
      Shade{&D::ink}, kCeilingWidth, "Guest volume ceiling",
      [](double v) { return QString::fromStdString(ChromeBarRules::masterLevelText(v)); });
  ceilingRow->addWidget(ceiling_, 0, Qt::AlignVCenter);
  column_->addLayout(ceilingRow);
  column_->addWidget(new TokenLabel(context_, "Phones can turn it down freely, but never above this.", mono(10.5),
                                    Shade{&D::ink3}));
  forget_ = pushButton("Forget all phones (new code)");
  QObject::connect(forget_, &QPushButton::clicked, this, [this] { forgetAllPhones(); });
  column_->addWidget(forget_, 0, Qt::AlignLeft);

  // A new ceiling needs only a repaint, because the slider reads its value through the binding. A
  // rebuild here would remake the QR code at each step of a drag.
  context_.storeSignal->watch(this, storeChanges({StoreProp::remoteMaxVolume}), [this] { ceiling_->update(); });
  context_.storeSignal->watch(this, storeChanges({StoreProp::showRemote, StoreProp::pairingUnsaved}),
                              [this] { rebuild(); });
  // Gives the panel its block, and so its full height, before it is first shown.
  rebuild();
}

void RemotePairView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The link or the network address may have changed while the panel was hidden, and not every
  // such change comes through the watched properties.
  rebuild();
}

void RemotePairView::fitHost() {
  // An open popover takes the new height at once (the code block comes or goes).
  QWidget* host = window();
  // A panel that is its own window is left alone, and a hidden host is not resized.
  if (host != this && host->isVisible()) host->adjustSize();
}

void RemotePairView::rebuild() {
  if (block_) {
    // Deleting the block also deletes the labels and the copy button inside it. The forget button
    // lies outside, so its click may lead here; a rebuild during the copy button's own click would
    // delete the button while it is still handling it.
    column_->removeWidget(block_);
    delete block_;
  }
  // All pointers into the old block are cleared, since the accessors hand them out and a part that
  // is not made again must read as null.
  block_ = nullptr;
  qr_ = nullptr;
  link_ = face_ = noAddress_ = unsaved_ = nullptr;
  copy_ = nullptr;

  // The local shared pointer keeps the server alive until the block is finished.
  const std::shared_ptr<RemoteServer> server = context_.store->remote;
  std::optional<std::string> link = server ? server->pairingURL() : std::nullopt;
  // No server gives no link, and no link gives no code, so each of these cases, like a failed QR
  // image, ends in the one sentence below.
  std::optional<Image> code = link ? RemoteServer::qrImage(*link, QrCodeView::kSide) : std::nullopt;
  if (!code) {
    noAddress_ = new TokenLabel(context_, "No network address \u2014 join a Wi-Fi network first.", mono(11), Shade{&D::ink3});
    // Here the label is itself the block, so the next rebuild deletes it through block_.
    block_ = noAddress_;
    column_->insertWidget(1, block_);
    fitHost();
    return;
  }
  block_ = new QWidget;
  block_->setAttribute(Qt::WA_TranslucentBackground);
  auto* stack = new QVBoxLayout(block_);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(kSpacing);
  qr_ = new QrCodeView;
  qr_->setImage(toQImage(*code));
  stack->addWidget(qr_, 0, Qt::AlignLeft);
  stack->addWidget(new TokenLabel(context_,
                                  "Use the phone's camera, on the same Wi-Fi as this computer. Add the page to the "
                                  "Home Screen for a full-screen remote.",
                                  mono(10.5), Shade{&D::ink3}));
  link_ = new TokenLabel(context_, QString::fromStdString(*link), mono(10), Shade{&D::ink2});
  link_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  stack->addWidget(link_);
  if (context_.store->pairingUnsaved.get()) {
    unsaved_ = new TokenLabel(context_, QString::fromUtf8(AppStore::kPairingUnsavedNotice), mono(10.5), Shade{&D::alert});
    stack->addWidget(unsaved_);
  }
  // The address is looked up separately from the link and can be missing; the face line is then
  // left out and face_ stays null.
  if (auto ip = RemoteServer::lanIPv4()) {
    face_ = new TokenLabel(context_, QString::fromStdString("TV face: " + FaceBeacon::url(*ip, server->port(), server->faceCredential())),
                           mono(10), Shade{&D::ink3});
    face_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    stack->addWidget(face_);
  }
  copy_ = pushButton("Copy owner link (zone controls)");
  QObject::connect(copy_, &QPushButton::clicked, this, [this] { copyOwnerLink(); });
  stack->addWidget(copy_, 0, Qt::AlignLeft);
  // Inserted once it is complete, between the heading and the divider. The host is fitted last
  // because its size depends on the finished block.
  column_->insertWidget(1, block_);
  fitHost();
}

void RemotePairView::copyOwnerLink() {
  const std::shared_ptr<RemoteServer> server = context_.store->remote;
  // Asks the server again and does not read the label, so the copied link has the current token.
  // Without a link the clipboard stays as it was.
  const std::optional<std::string> link = server ? server->pairingURL() : std::nullopt;
  if (!link) return;
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->clear();
  // Joined with "&", so the link must already carry a parameter: one ending in "k=v" becomes
  // "k=v&owner=1".
  clipboard->setText(QString::fromStdString(*link + "&owner=1"));
  context_.store->showToast(kOwnerCopied, "toast");
}

void RemotePairView::forgetAllPhones() {
  // The token has to change before the rebuild, which reads the new link from the server. The
  // counter lets callers see that a new token was asked for.
  context_.store->regeneratePairingToken();
  ++tokenGen_;
  rebuild();
}
