/*
 * Builds a fixed-width framed panel holding a title label and one button. The label shows
 * AppModel::statusTitle() and is set again whenever credentials, connected mounts, offline state
 * or problems change. The button switches the shared TabSelection to the drives tab and then runs
 * the openWindow callback.
 */
#include "Varnel/Views/MenuBarContentPlaceholder.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "Varnel/Model/AppModel.h"
#include "Varnel/Views/TabSelection.h"
#include "Varnel/Views/ViewStyle.h"

namespace varnel {

MenuBarContentPlaceholder::MenuBarContentPlaceholder(AppModel& model, TabSelection& tab,
                                                     std::function<void()> openWindow,
                                                     QWidget* parent)
    : QFrame(parent) {
  setObjectName("menu-bar-content-placeholder");
  setFixedWidth(320);
  setFrameShape(QFrame::StyledPanel);
  auto* layout = new QVBoxLayout(this);
  auto* title = new QLabel(this);
  layout->addWidget(title);
  // The lambda holds the model by reference, so the model must outlive the label; using the label
  // as the connection context ends each connection when the label goes.
  auto update = [&model, title] { title->setText(QString::fromStdString(model.statusTitle())); };
  update();
  for (auto signal : {&AppModel::hasCredentialsChanged, &AppModel::connectedMountsChanged,
                      &AppModel::isOfflineChanged, &AppModel::problemsChanged}) {
    connect(&model, signal, title, update);
  }
  auto* open = new QPushButton(tr("Open Varnel"), this);
  // The tab is set before openWindow() runs, so the window is already on the drives tab when it
  // appears.
  connect(open, &QPushButton::clicked, this, [&tab, openWindow] {
    tab.setTab(MainWindowTab::drives);
    openWindow();
  });
  layout->addWidget(open);
}

}  // namespace varnel
