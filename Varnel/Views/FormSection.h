#pragma once

#include <QFrame>
#include <QString>
#include <QVBoxLayout>
#include <QWidget>

namespace varnel {

// One section of a grouped form: an optional header, a rounded box whose
// rows are separated by dividers, an optional footer.
class FormSection final : public QWidget {
  Q_OBJECT

 public:
  explicit FormSection(const QString& header = QString(), QWidget* parent = nullptr);

  // Appends a row to the box, with a divider before every row but the first.
  void addRow(QWidget* row);
  void addRow(QLayout* row);
  // The footer under the box: a widget, or a caption that wraps.
  void setFooter(QWidget* footer);
  void setFooterText(const QString& text);
  int rowCount() const { return rows_; }

 private:
  void addDividerIfNeeded();

  QVBoxLayout* outer_;
  QFrame* box_;
  QVBoxLayout* boxLayout_;
  int rows_ = 0;
};

}  // namespace varnel
