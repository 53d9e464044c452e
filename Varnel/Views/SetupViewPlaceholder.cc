/*
 * Shows one centred, dimmed line naming the model's setup step in place of the setup view; the
 * model is taken but never read, and the step is fixed when the widget is made.
 */
#include "Varnel/Views/SetupViewPlaceholder.h"

#include <QLabel>
#include <QVBoxLayout>

#include "Varnel/Views/ViewStyle.h"

namespace varnel {

const char* SetupViewPlaceholder::stepName(AppModel::SetupStep step) {
  switch (step) {
    case AppModel::SetupStep::moveToApplications: return "moveToApplications";
    case AppModel::SetupStep::loading: return "loading";
    case AppModel::SetupStep::signIn: return "signIn";
    case AppModel::SetupStep::approveExtension: return "approveExtension";
    case AppModel::SetupStep::chooseDrive: return "chooseDrive";
    case AppModel::SetupStep::noDrives: return "noDrives";
  }
  // Reached only for a value outside the six listed steps.
  return "";
}

SetupViewPlaceholder::SetupViewPlaceholder(AppModel&, AppModel::SetupStep step, QWidget* parent)
    : QWidget(parent) {
  setObjectName("setup-view-placeholder");
  auto* layout = new QVBoxLayout(this);
  QLabel* note = ViewStyle::wrappingLabel(
      tr("Setup is not part of this build yet (step: %1).").arg(stepName(step)), this);
  note->setAlignment(Qt::AlignCenter);
  ViewStyle::makeSecondary(note);
  // Stretch 1 lets the label take all the height, so the centring holds in a tall window.
  layout->addWidget(note, 1);
}

}  // namespace varnel
