#pragma once

// The fonts, colours and separators the host's views share, so every tab
// sizes a caption and tints a warning the same way.
#include <QColor>
#include <QFont>

class QFrame;
class QLabel;
class QWidget;

namespace varnel {

struct ViewStyle {
  static QFont body();
  static QFont caption();   // explanatory lines under a title
  static QFont caption2();  // the smallest: times, technical text
  static QFont title3();    // section symbols
  static QFont semibold(QFont font);

  static QColor red();
  static QColor orange();
  static QColor yellow();
  static QColor green();
  static QColor blue();
  static QColor purple();
  static QColor gray();
  static QColor secondaryText();
  static QColor tertiaryText();

  // Greys out a label's text the way secondary lines read.
  static void makeSecondary(QWidget* widget);
  static void makeTertiary(QWidget* widget);
  static void setTextColor(QWidget* widget, QColor color);
  // A thin horizontal separator line.
  static QFrame* divider(QWidget* parent = nullptr);
  // A label that wraps and is never cut short.
  static QLabel* wrappingLabel(const QString& text, QWidget* parent = nullptr);
};

}  // namespace varnel
