#include "Varnel/Views/SettingsTabPlaceholder.h"

#include <QLabel>
#include <QVBoxLayout>

#include "Varnel/Views/ViewStyle.h"

namespace varnel {

SettingsTabPlaceholder::SettingsTabPlaceholder(AppModel&, QWidget* parent) : QWidget(parent) {
  setObjectName("settings-tab-placeholder");
  auto* layout = new QVBoxLayout(this);
  QLabel* note = ViewStyle::wrappingLabel(tr("Settings are not part of this build yet."), this);
  note->setAlignment(Qt::AlignCenter);
  ViewStyle::makeSecondary(note);
  layout->addWidget(note, 1);
}

}  // namespace varnel
