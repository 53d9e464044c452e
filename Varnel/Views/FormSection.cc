/*
 * Builds one section of a grouped form. An outer vertical layout holds an optional bold header, a
 * rounded framed box whose own layout collects the rows, and any footers added after it. Each
 * addRow first calls addDividerIfNeeded, which counts the rows and puts a divider before every row
 * but the first.
 */
#include "Varnel/Views/FormSection.h"

#include <QLabel>

#include "Varnel/Views/ViewStyle.h"

namespace varnel {

FormSection::FormSection(const QString& header, QWidget* parent)
    : QWidget(parent), outer_(new QVBoxLayout(this)), box_(new QFrame(this)) {
  outer_->setContentsMargins(0, 0, 0, 10);
  outer_->setSpacing(4);
  if (!header.isEmpty()) {
    auto* title = new QLabel(header, this);
    title->setFont(ViewStyle::semibold(ViewStyle::body()));
    title->setContentsMargins(4, 0, 0, 0);
    outer_->addWidget(title);
  }
  // The object name limits the style sheet to this frame, so child frames inside the box do not
  // get the border or the rounded corners.
  box_->setObjectName("formBox");
  box_->setStyleSheet(
      "QFrame#formBox { background: palette(base); border: 1px solid palette(midlight);"
      " border-radius: 8px; }");
  boxLayout_ = new QVBoxLayout(box_);
  boxLayout_->setContentsMargins(12, 8, 12, 8);
  boxLayout_->setSpacing(8);
  outer_->addWidget(box_);
}

void FormSection::addDividerIfNeeded() {
  // rows_ counts rows, not widgets: after three rows it is 3, while the box layout holds five
  // items once the two dividers are counted.
  if (rows_ > 0) boxLayout_->addWidget(ViewStyle::divider(box_));
  ++rows_;
}

void FormSection::addRow(QWidget* row) {
  addDividerIfNeeded();
  boxLayout_->addWidget(row);
}

void FormSection::addRow(QLayout* row) {
  addDividerIfNeeded();
  boxLayout_->addLayout(row);
}

// Added to the outer layout, so each call puts one more footer below the box rather than replacing
// the last one.
void FormSection::setFooter(QWidget* footer) { outer_->addWidget(footer); }

void FormSection::setFooterText(const QString& text) {
  QLabel* label = ViewStyle::wrappingLabel(text, this);
  label->setFont(ViewStyle::caption());
  label->setContentsMargins(4, 0, 4, 0);
  ViewStyle::makeSecondary(label);
  setFooter(label);
}

}  // namespace varnel
