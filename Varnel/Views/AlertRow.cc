/*
 * Builds one alert row from a StorageAlert: the warning symbol, the wrapped title, an optional
 * detail and technical Details, and at most one action button. The alert is read only during
 * construction. The button keeps a copy of its action and follows the model's activeOperations
 * signal to enable itself.
 */
#include "Varnel/Views/AlertRow.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "Varnel/Model/AppModel.h"
#include "Varnel/Views/AlertTechnicalDetails.h"
#include "Varnel/Views/SymbolIcon.h"
#include "Varnel/Views/ViewStyle.h"

namespace varnel {

QString AlertRow::actionTitle(StorageAlert::Action action) {
  switch (action) {
    case StorageAlert::Action::retry: return tr("Try Again");
    case StorageAlert::Action::signIn: return tr("Sign In…");
    case StorageAlert::Action::approveExtension:
      // No settings pane approves the extension here: what is missing is
      // fixed outside the application, then checked again.
      return tr("Check Again");
  }
  // This is reached only by a value outside the three cases, and it gives an empty title.
  return {};
}

AlertRow::AlertRow(AppModel& model, const StorageAlert& alert, QWidget* parent)
    : QWidget(parent), model_(model) {
  setObjectName("alert-row");
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(11);
  auto* symbol = new QLabel(this);
  symbol->setPixmap(symbolIcon("exclamationmark.triangle.fill").pixmap(22, 22));
  symbol->setFixedWidth(24);
  symbol->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  layout->addWidget(symbol, 0, Qt::AlignTop);

  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  QLabel* title = ViewStyle::wrappingLabel(QString::fromStdString(alert.title), this);
  title->setObjectName("alert-title");
  texts->addWidget(title);
  // An empty detail adds no label, so no blank line sits under the title.
  if (!alert.detail.empty()) {
    QLabel* detail = ViewStyle::wrappingLabel(QString::fromStdString(alert.detail), this);
    detail->setObjectName("alert-detail");
    detail->setFont(ViewStyle::caption());
    ViewStyle::makeSecondary(detail);
    texts->addWidget(detail);
  }
  if (alert.technical) {
    details_ = new AlertTechnicalDetails(*alert.technical, this);
    texts->addWidget(details_);
  }
  layout->addLayout(texts, 1);

  if (alert.action) {
    button_ = new QPushButton(actionTitle(*alert.action), this);
    button_->setObjectName("alert-action");
    // For example, with one operation running the button starts disabled, and it is enabled again
    // when the count reaches zero.
    button_->setEnabled(model_.activeOperations() <= 0);
    const StorageAlert::Action action = *alert.action;
    connect(button_, &QPushButton::clicked, this, [this, action] {
      switch (action) {
        // Try Again asks the model to refresh the drives, passing false.
        case StorageAlert::Action::retry: model_.start(model_.refreshDrives(false)); break;
        case StorageAlert::Action::signIn: model_.start(model_.signIn()); break;
        case StorageAlert::Action::approveExtension: model_.start(model_.refreshExtension()); break;
      }
    });
    // Using button_ as the context ends the connection when the button is deleted, so a destroyed
    // row is never touched.
    connect(&model_, &AppModel::activeOperationsChanged, button_,
            [this] { button_->setEnabled(model_.activeOperations() <= 0); });
    layout->addWidget(button_, 0, Qt::AlignTop);
  }
  // Screen readers get the title and the detail joined by ". ".
  setAccessibleName(QString::fromStdString(alert.title + ". " + alert.detail));
}

}  // namespace varnel
