// The host menu panel's pairing area: the wait for the device a paired one is
// adding, or the open code as a QR code and as text.
#include "host/ui/HostMenuView.h"
#include "host/ui/HostMenuViewDetail.h"
#include "kit/Colors.h"
#include "kit/Controls.h"
#include "kit/Fonts.h"
#include "kit/QRCodeView.h"
#include "kit/UntrustedText.h"

#include <QBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QUrl>
#include <QVariantAnimation>

namespace qm {

using hostmenu::setVisibleIfChanged;
using kit::ControlSize;
using kit::TextStyle;

// A small turning arc: something is under way and nobody knows for how long.
class HostMenuView::Spinner : public QWidget {
 public:
  // The animation runs from 0 to 360 degrees in one second and repeats without end. Both end
  // values draw the same arc, so the restart of the loop is not visible as a jump.
  explicit Spinner(QWidget* parent) : QWidget(parent) {
    setFixedSize(16, 16);
    turn_.setStartValue(0.0);
    turn_.setEndValue(360.0);
    turn_.setDuration(1000);
    turn_.setLoopCount(-1);
    QObject::connect(&turn_, &QVariantAnimation::valueChanged, this, qOverload<>(&QWidget::update));
  }

 protected:
  // The animation is tied to visibility: a hidden spinner runs no timer and asks for no repaints,
  // and showing it starts the turn from 0 again.
  void showEvent(QShowEvent*) override { turn_.start(); }
  void hideEvent(QHideEvent*) override { turn_.stop(); }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(kit::color::secondary(this), 2.0);
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    // The inset of 2 leaves a 12 by 12 circle inside the 16 by 16 widget, so the 2-wide pen, which
    // reaches 1 beyond the line, is not clipped.
    const QRectF r = QRectF(rect()).adjusted(2, 2, -2, -2);
    // drawArc counts in sixteenths of a degree, counterclockwise when positive. The minus sign
    // makes the arc turn clockwise: a quarter second in, the value 90 gives a start of -1440. The
    // span is a constant 270 degrees, leaving a gap of a quarter circle.
    const int start = -static_cast<int>(turn_.currentValue().toDouble() * 16);
    p.drawArc(r, start, 270 * 16);
  }

 private:
  QVariantAnimation turn_;
};

// Adds both alternatives to the column without choosing between them; renderPairing must run
// afterwards to show one or neither.
void HostMenuView::buildPairing(QBoxLayout* root) {
  // Both alternatives cancel in the same way, and only the object name differs. The handler leaves
  // hiding the area to renderPairing, once the service has no pairing.
  auto cancelButton = [this](const QString& id) {
    auto* cancel = kit::button(tr("Cancel"), ControlSize::Small);
    cancel->setObjectName(id);
    connect(cancel, &QPushButton::clicked, this,
            [this] { deps_.host.closePairing(QStringLiteral("closed")); });
    return cancel;
  };

  // A paired device is adding a further device.
  invitePairing_ = new QWidget(this);
  invitePairing_->setObjectName(QStringLiteral("pairing-invite"));
  auto* invite = new QHBoxLayout(invitePairing_);
  invite->setContentsMargins(0, 0, 0, 0);
  invite->setSpacing(8);
  spinner_ = new Spinner(invitePairing_);
  inviteText_ = kit::label({}, kit::textFont(TextStyle::Caption), true, true);
  inviteText_->setObjectName(QStringLiteral("pairing-invite-text"));
  invite->addWidget(spinner_, 0, Qt::AlignVCenter);
  invite->addWidget(inviteText_, 1);
  invite->addWidget(cancelButton(QStringLiteral("pairing-invite-cancel")), 0, Qt::AlignVCenter);
  root->addWidget(invitePairing_);

  // The code as a QR code and as text.
  codePairing_ = new QWidget(this);
  codePairing_->setObjectName(QStringLiteral("pairing-code-panel"));
  auto* code = new QVBoxLayout(codePairing_);
  code->setContentsMargins(0, 0, 0, 0);
  code->setSpacing(8);
  // qrCodeOnWhite hands back the QR view through its second argument, so qr_ can be used only
  // after this call.
  code->addWidget(kit::qrCodeOnWhite(150, &qr_, codePairing_), 0, Qt::AlignHCenter);
  qr_->setObjectName(QStringLiteral("pairing-qr"));

  QFont codeFont = kit::monospacedFont(TextStyle::Title3);
  codeFont.setWeight(QFont::DemiBold);
  code_ = kit::label({}, codeFont);
  code_->setObjectName(QStringLiteral("pairing-code"));
  code_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  code_->setAlignment(Qt::AlignHCenter);
  code->addWidget(code_);
  // Fixed-width digits keep the centred countdown from shifting sideways as it changes.
  expiry_ = kit::label({}, kit::monospacedFont(TextStyle::Caption), true);
  expiry_->setObjectName(QStringLiteral("pairing-expiry"));
  expiry_->setAlignment(Qt::AlignHCenter);
  code->addWidget(expiry_);
  auto* caption = kit::label(tr("Scan with Quillomere on your other computer, or type the code. You "
                                "will be asked to allow the device here. Valid for 3 minutes."),
                             kit::textFont(TextStyle::Caption), true, true);
  caption->setAlignment(Qt::AlignHCenter);
  code->addWidget(caption);
  code->addWidget(cancelButton(QStringLiteral("pairing-cancel")), 0, Qt::AlignHCenter);
  root->addWidget(codePairing_);
}

// The wait for an invitation's device, or the code.
void HostMenuView::renderPairing() {
  const HostService& host = deps_.host;
  const auto& pairing = host.pairing();
  // A pairing with an invitation shows the wait and one without shows the code, so at most one of
  // the two widgets is visible.
  const bool invited = pairing && pairing->invite;
  setVisibleIfChanged(invitePairing_, invited);
  setVisibleIfChanged(codePairing_, pairing && !invited);
  // With no pairing both widgets are hidden already, and everything below dereferences it.
  if (!pairing) return;
  if (invited) {
    inviteText_->setText(tr("%1 is adding a device. It will be approved on that device.")
                             .arg(kit::isolatedName(pairing->invite->viewerName)));
  } else {
    // The QR code carries a URL made from the pairing code and this computer's device ID, while
    // the label below shows the code alone, for typing.
    qr_->setText(pairing->code.url(host.identity()->deviceID()).toString(QUrl::FullyEncoded));
    code_->setText(pairing->code.display());
    // Measured against the panel's own clock, so the countdown moves in steps of the tick.
    // Reaching the end changes only this text: the code stays visible until the service drops the
    // pairing.
    expiry_->setText(tr("Expires in %1").arg(panel::expiryText(pairing->expires, now_)));
  }
}

}  // namespace qm
