#pragma once

#include <QWidget>
#include <string>

class QLabel;
class QToolButton;

namespace varnel {

// The collapsible technical line under an alert: a "Details" disclosure
// that shows the text, small, monospaced and selectable. Starts collapsed.
class AlertTechnicalDetails final : public QWidget {
  Q_OBJECT

 public:
  explicit AlertTechnicalDetails(const std::string& technical, QWidget* parent = nullptr);
  bool isExpanded() const { return expanded_; }
  QToolButton* disclosure() const { return button_; }
  QLabel* textLabel() const { return text_; }
  void setExpanded(bool expanded);

 signals:
  // After every change of isExpanded(), by a click or by setExpanded().
  void expandedChanged(bool expanded);

 private:
  QToolButton* button_;
  QLabel* text_;
  bool expanded_ = false;
};

}  // namespace varnel
