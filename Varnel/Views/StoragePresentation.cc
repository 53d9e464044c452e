/*
 * Helpers the views call to turn model status into a symbol and a tint, and byte and item counts
 * into text, and to make caption labels, link buttons, rules and busy bars in one shared look. The
 * colour helpers start from the widget's own palette, so a tint follows the light or dark theme;
 * setTextColor writes only the WindowText role, which labels and frames use for text and lines.
 */
#include "Varnel/Views/StoragePresentation.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>
#include <array>
#include <cmath>

#include "Varnel/Views/ByteCountText.h"

namespace varnel {

std::string statusSymbolName(AppModel::StatusKind kind) {
  using Kind = AppModel::StatusKind;
  switch (kind) {
    case Kind::signedOut: return "person.crop.circle.badge.questionmark";
    case Kind::needsApproval:
    case Kind::refreshFailed: return "exclamationmark.triangle.fill";
    case Kind::offline: return "wifi.slash";
    case Kind::stale: return "clock.badge.exclamationmark";
    case Kind::checking: return "arrow.trianglehead.2.clockwise";
    case Kind::needsAttention: return "exclamationmark.circle.fill";
    case Kind::uploading: return "arrow.up.circle.fill";
    case Kind::noDrivesConnected: return "externaldrive";
    case Kind::healthy: return "checkmark.circle.fill";
  }
  // A value outside the listed kinds falls back to the healthy check mark.
  return "checkmark.circle.fill";
}

QColor statusSymbolColor(AppModel::StatusKind kind, const QPalette& palette) {
  using Kind = AppModel::StatusKind;
  switch (kind) {
    case Kind::signedOut: return secondaryTextColor(palette);
    case Kind::needsApproval:
    case Kind::refreshFailed:
    case Kind::offline:
    case Kind::stale: return orangeColor();
    case Kind::checking: return palette.color(QPalette::Highlight);
    case Kind::needsAttention: return redColor();
    case Kind::uploading:
    case Kind::noDrivesConnected:
    case Kind::healthy: break;
  }
  return palette.color(QPalette::WindowText);
}

QString byteCountLabel(std::int64_t bytes) { return QString::fromStdString(byteCountText(bytes)); }

std::string countedNoun(std::int64_t count, const std::string& noun) {
  std::string text = std::to_string(count);
  text.append(" ").append(noun);
  // Any count other than exactly one takes the plural: 0 gives "0 files", 2 gives "2 files", and a
  // negative count is pluralised too.
  if (count != 1) text.append("s");
  return text;
}

QColor orangeColor() { return QColor(0xF0, 0x8C, 0x00); }
QColor redColor() { return QColor(0xE0, 0x36, 0x2C); }
QColor greenColor() { return QColor(0x34, 0xB8, 0x4F); }

QColor secondaryTextColor(const QPalette& palette) { return fadedTextColor(palette, 0.6F); }

QColor fadedTextColor(const QPalette& palette, float opacity) {
  QColor color = palette.color(QPalette::WindowText);
  // Only the alpha changes, so the faded colour keeps the palette's hue in light and dark themes;
  // secondaryTextColor is this at 0.6.
  color.setAlphaF(opacity);
  return color;
}

void setTextColor(QWidget& widget, const QColor& color) {
  QPalette palette = widget.palette();
  palette.setColor(QPalette::WindowText, color);
  widget.setPalette(palette);
}

void makeCaption(QWidget& widget, int weight) {
  QFont font = widget.font();
  // A font sized in pixels reports a point size of -1, so the scaling is skipped and 8 points are
  // used; a 12-point font becomes 10.2 points.
  font.setPointSizeF(font.pointSizeF() > 0 ? font.pointSizeF() * 0.85 : 8);
  // The int is cast straight to QFont::Weight, so callers pass weight values such as the default
  // 400.
  font.setWeight(static_cast<QFont::Weight>(weight));
  widget.setFont(font);
}

QLabel* captionLabel(const QString& text, bool dimmed, QWidget* parent, bool wrap) {
  auto* label = new QLabel(text, parent);
  makeCaption(*label);
  label->setWordWrap(wrap);
  if (dimmed) setTextColor(*label, secondaryTextColor(label->palette()));
  return label;
}

QWidget* dividerLine(QWidget* parent, int margin) {
  auto* holder = new QWidget(parent);
  auto* line = new QFrame(holder);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Plain);
  // The frame draws its line in WindowText, so setting that role to the text colour at 0.15
  // opacity gives a faint rule.
  setTextColor(*line, fadedTextColor(line->palette(), 0.15F));
  auto* layout = new QHBoxLayout(holder);
  layout->setContentsMargins(margin, 0, margin, 0);
  layout->addWidget(line);
  return holder;
}

}  // namespace varnel

namespace varnel {

QPushButton* linkButton(const QString& title, QWidget* parent) {
  auto* button = new QPushButton(title, parent);
  button->setFlat(true);
  button->setCursor(Qt::PointingHandCursor);
  button->setAccessibleName(title);
  makeCaption(*button);
  QPalette palette = button->palette();
  palette.setColor(QPalette::ButtonText, palette.color(QPalette::Link));
  button->setPalette(palette);
  // The style sheet removes the frame and padding the style would draw, leaving only link-coloured
  // text; the fixed size policy keeps the button from stretching in a row.
  button->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0px; }"));
  button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  return button;
}

QProgressBar* busyIndicator(QWidget* parent, int width) {
  auto* spinner = new QProgressBar(parent);
  spinner->setRange(0, 0);  // busy: no known end
  spinner->setTextVisible(false);
  // Only the width comes from the caller; the height is fixed at 6 pixels for a thin bar.
  spinner->setFixedSize(width, 6);
  spinner->setAccessibleName(QStringLiteral("Loading"));
  return spinner;
}

}  // namespace varnel
