#pragma once

// How the views present the model's status and byte counts: the symbol and
// tint of each status kind, the status kinds that need a header, byte
// counts in the file style, and the small text helpers every view shares.
#include <QColor>
#include <QPalette>
#include <QString>
#include <cstdint>
#include <string>

#include "Varnel/Model/AppModel.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QWidget;

namespace varnel {

// The symbol-image name of a status kind.
std::string statusSymbolName(AppModel::StatusKind kind);

// The colour the status header draws the kind's symbol in: dimmed for
// signed out, orange for the kinds that wait on something outside, the
// accent colour while checking, red when items need the user; the plain
// text colour for the kinds that never get a header.
QColor statusSymbolColor(AppModel::StatusKind kind, const QPalette& palette);

// Counts of bytes as a file manager shows them: decimal units, "Zero KB"
// for nothing, "1 byte", "999 bytes", "12 KB", "1.5 MB", "2.25 GB".
QString byteCountLabel(std::int64_t bytes);

// "<count> <noun>" with "s" appended unless the count is 1.
std::string countedNoun(std::int64_t count, const std::string& noun);

inline QString qtText(const std::string& text) { return QString::fromStdString(text); }

// The standard warm and alert colours of the views.
QColor orangeColor();
QColor redColor();
QColor greenColor();
// The dimmed foreground of secondary lines.
QColor secondaryTextColor(const QPalette& palette);
// The text colour at `opacity` (tertiary lines, separators).
QColor fadedTextColor(const QPalette& palette, float opacity);
// Draws the widget's text in `color`.
void setTextColor(QWidget& widget, const QColor& color);

// A label in the caption size (smaller than the body), optionally dimmed;
// wraps its text when `wrap` is set.
QLabel* captionLabel(const QString& text, bool dimmed, QWidget* parent, bool wrap = true);
// Sets the label's font to the caption size with the given weight.
void makeCaption(QWidget& widget, int weight = 400);
// A horizontal rule with `margin` pixels of space either side.
QWidget* dividerLine(QWidget* parent, int margin = 12);

}  // namespace varnel

namespace varnel {

// A text button drawn as a link, in the caption size.
QPushButton* linkButton(const QString& title, QWidget* parent);
// A bar that moves without an end, for work of unknown length.
QProgressBar* busyIndicator(QWidget* parent, int width);

}  // namespace varnel
