#pragma once

// A full-width row of the tray window that is one button: the whole
// rectangle takes clicks, and while the pointer is over it the row is
// filled with the accent colour and its texts turn to the selected-item
// text colour (texts with a colour of their own keep it).
#include <QAbstractButton>
#include <vector>

class QLabel;

namespace varnel {

class MenuRowButton : public QAbstractButton {
  Q_OBJECT

 public:
  explicit MenuRowButton(QWidget* parent = nullptr);

  bool hovering() const { return hovering_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  // A text of the row that follows the hover colours; `dimmed` ones are
  // drawn in the secondary style while not hovered.
  void addForeground(QLabel* label, bool dimmed);
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  void setHovering(bool hovering);
  void applyColors();

  bool hovering_ = false;
  // Focus reached by the keyboard is shown; focus the window gives its
  // first row when it opens is not.
  bool keyboardFocus_ = false;
  std::vector<std::pair<QLabel*, bool>> foreground_;
};

}  // namespace varnel
