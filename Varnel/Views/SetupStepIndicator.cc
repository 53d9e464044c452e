/*
 * Draws the setup stage marker as a fixed-size row of kSteps dots. The dot whose 1-based index
 * equals position_ is filled with the secondary text colour, and the others use a faint
 * window-text colour.
 */
#include "Varnel/Views/SetupStepIndicator.h"

#include <QPainter>

#include "Varnel/Views/StoragePresentation.h"

namespace varnel {
namespace {

constexpr int kDot = 6;
constexpr int kSpacing = 6;

}  // namespace

SetupStepIndicator::SetupStepIndicator(int position, QWidget* parent)
    : QWidget(parent), position_(position) {
  setAccessibleName(QStringLiteral("Step %1 of %2").arg(position).arg(kSteps));
  setFixedSize(sizeHint());
}

QSize SetupStepIndicator::sizeHint() const {
  // Dots plus the gaps between them, with no trailing gap: 3*6 + 2*6 = 30 by 6 pixels.
  return QSize(kSteps * kDot + (kSteps - 1) * kSpacing, kDot);
}

void SetupStepIndicator::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  QColor separator = palette().color(QPalette::WindowText);
  separator.setAlphaF(0.15F);
  for (int i = 0; i < kSteps; ++i) {
    // A position outside 1..kSteps matches no dot, so every dot is drawn faint.
    painter.setBrush(i + 1 == position_ ? secondaryTextColor(palette()) : separator);
    painter.drawEllipse(QRectF(i * (kDot + kSpacing), 0, kDot, kDot));
  }
}

}  // namespace varnel
