/*
 * A disclosure widget made of a Details tool button above a hidden, monospaced, selectable label.
 * A click toggles the state, and setExpanded keeps the flag, the arrow and the label's visibility
 * together, signalling only on a real change.
 */
#include "Varnel/Views/AlertTechnicalDetails.h"

#include <QFontDatabase>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

#include "Varnel/Views/ViewStyle.h"

namespace varnel {

AlertTechnicalDetails::AlertTechnicalDetails(const std::string& technical, QWidget* parent)
    : QWidget(parent), button_(new QToolButton(this)), text_(new QLabel(this)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(4);

  button_->setText(tr("Details"));
  button_->setAccessibleName(button_->text());
  button_->setAutoRaise(true);
  button_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  button_->setArrowType(Qt::RightArrow);
  button_->setFont(ViewStyle::caption());
  button_->setCursor(Qt::PointingHandCursor);
  layout->addWidget(button_, 0, Qt::AlignLeft);

  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  // The fixed-pitch system font is set to the caption2 size to match the other small text.
  mono.setPointSizeF(ViewStyle::caption2().pointSizeF());
  text_->setFont(mono);
  text_->setText(QString::fromStdString(technical));
  text_->setWordWrap(true);
  // Selecting with the mouse lets the user copy the technical line.
  text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  ViewStyle::makeSecondary(text_);
  text_->setVisible(false);
  layout->addWidget(text_);

  connect(button_, &QToolButton::clicked, this, [this] { setExpanded(!expanded_); });
}

void AlertTechnicalDetails::setExpanded(bool expanded) {
  // The change is worked out before expanded_ is overwritten; setting the same value reapplies the
  // arrow and visibility but emits nothing.
  const bool changed = expanded != expanded_;
  expanded_ = expanded;
  button_->setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
  text_->setVisible(expanded);
  if (changed) emit expandedChanged(expanded);
}

}  // namespace varnel
