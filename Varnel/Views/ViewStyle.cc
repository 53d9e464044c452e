/*
 * Gives every view one set of fonts scaled from the application font, fixed accent colours, and
 * text colours faded from the application palette, with helpers that apply them to widgets.
 */
#include "Varnel/Views/ViewStyle.h"

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QPalette>

namespace varnel {
namespace {

QFont scaled(double factor) {
  QFont font = QApplication::font();
  // The factor multiplies the application's point size: caption turns 13 points into 11.05.
  font.setPointSizeF(font.pointSizeF() * factor);
  return font;
}

}  // namespace

QFont ViewStyle::body() { return QApplication::font(); }
QFont ViewStyle::caption() { return scaled(0.85); }
QFont ViewStyle::caption2() { return scaled(0.78); }
QFont ViewStyle::title3() { return scaled(1.35); }
QFont ViewStyle::semibold(QFont font) {
  font.setWeight(QFont::DemiBold);
  return font;
}

QColor ViewStyle::red() { return QColor(0xe0, 0x3b, 0x30); }
QColor ViewStyle::orange() { return QColor(0xf0, 0x8a, 0x00); }
QColor ViewStyle::yellow() { return QColor(0xf2, 0xb7, 0x05); }
QColor ViewStyle::green() { return QColor(0x2f, 0xa8, 0x4f); }
QColor ViewStyle::blue() { return QColor(0x1e, 0x7a, 0xf0); }
QColor ViewStyle::purple() { return QColor(0x9b, 0x4f, 0xd6); }
QColor ViewStyle::gray() { return QColor(0x8e, 0x8e, 0x93); }
QColor ViewStyle::secondaryText() {
  QColor text = QApplication::palette().color(QPalette::WindowText);
  // Only the alpha is lowered, on the application palette rather than the widget's, so the grey
  // follows the theme; tertiary is fainter at 0.42.
  text.setAlphaF(0.62f);
  return text;
}
QColor ViewStyle::tertiaryText() {
  QColor text = QApplication::palette().color(QPalette::WindowText);
  text.setAlphaF(0.42f);
  return text;
}

void ViewStyle::setTextColor(QWidget* widget, QColor color) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::WindowText, color);
  // Three roles are set so that labels, text inputs and buttons all draw in the colour.
  palette.setColor(QPalette::Text, color);
  palette.setColor(QPalette::ButtonText, color);
  widget->setPalette(palette);
}
void ViewStyle::makeSecondary(QWidget* widget) { setTextColor(widget, secondaryText()); }
void ViewStyle::makeTertiary(QWidget* widget) { setTextColor(widget, tertiaryText()); }

QFrame* ViewStyle::divider(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Plain);
  line->setFixedHeight(1);
  QPalette palette = line->palette();
  // The line draws in WindowText, so that role takes the palette's Midlight for a soft separator;
  // the fixed 1-pixel height keeps it thin.
  palette.setColor(QPalette::WindowText, QApplication::palette().color(QPalette::Midlight));
  line->setPalette(palette);
  return line;
}

QLabel* ViewStyle::wrappingLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setWordWrap(true);
  // Plain text keeps a string containing "<" from being read as rich text.
  label->setTextFormat(Qt::PlainText);
  return label;
}

}  // namespace varnel
