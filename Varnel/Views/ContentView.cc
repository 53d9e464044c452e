/*
 * Hosts the window's top bar and one body view at a time: the setup view while the model reports a
 * setup step, otherwise the tab chosen in TabSelection. Model signals that may change the setup
 * step are merged into one queued check, and both that check and tab changes go through
 * showCurrent. showCurrent replaces the body view only when the face shown changes. Factories may
 * supply the setup and settings views; when one is empty, the default view is built.
 */
#include "Varnel/Views/ContentView.h"

#include <QButtonGroup>
#include <QFrame>
#include <QHBoxLayout>
#include <QShowEvent>
#include <QToolButton>
#include <QVBoxLayout>

#include "Varnel/Views/ActivityTab.h"
#include "Varnel/Views/DrivesTab.h"
#include "Varnel/Views/SettingsTab.h"
#include "Varnel/Views/SetupView.h"
#include "Varnel/Views/SymbolIcon.h"
#include "Varnel/Views/ViewStyle.h"

namespace varnel {

ContentView::ContentView(AppModel& model, TabSelection& tab, Factories factories, QWidget* parent)
    : QWidget(parent),
      model_(model),
      tab_(tab),
      factories_(std::move(factories)),
      topBar_(new QWidget(this)),
      segments_(new QButtonGroup(this)),
      openFolder_(new QToolButton(topBar_)),
      body_(new QWidget(this)) {
  setMinimumSize(kMinimumWidth, kMinimumHeight);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  auto* bar = new QHBoxLayout(topBar_);
  bar->setContentsMargins(12, 8, 12, 8);
  bar->addStretch(1);
  auto* picker = new QWidget(topBar_);
  picker->setAccessibleName(tr("View"));
  auto* pickerRow = new QHBoxLayout(picker);
  pickerRow->setContentsMargins(0, 0, 0, 0);
  pickerRow->setSpacing(0);
  // Each segment's id is its Tab cast to int, the same mapping showCurrent uses to check the
  // button.
  for (Tab each : {Tab::drives, Tab::activity, Tab::settings}) {
    auto* segment = new QToolButton(picker);
    segment->setText(QString::fromStdString(TabSelection::rawValue(each)));
    segment->setObjectName("tab-" + segment->text());
    segment->setCheckable(true);
    segment->setMinimumWidth(84);
    segments_->addButton(segment, static_cast<int>(each));
    pickerRow->addWidget(segment);
  }
  connect(segments_, &QButtonGroup::idClicked, this,
          [this](int id) { tab_.setTab(static_cast<Tab>(id)); });
  bar->addWidget(picker);
  bar->addStretch(1);
  openFolder_->setObjectName("open-mount-root");
  openFolder_->setText(tr("Open Folder"));
  openFolder_->setIcon(symbolIcon("folder"));
  openFolder_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  openFolder_->setToolTip(
      QString::fromStdString("Open " + model_.mountRootDisplayPath() + " in the file manager"));
  connect(openFolder_, &QToolButton::clicked, this, [this] { model_.openMountRoot(); });
  bar->addWidget(openFolder_);
  layout->addWidget(topBar_);
  layout->addWidget(ViewStyle::divider(this));

  auto* bodyLayout = new QVBoxLayout(body_);
  bodyLayout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(body_, 1);

  // The step is read before any connection, so the first showCurrent already knows whether setup
  // is shown.
  step_ = model_.setupStep();
  connect(&tab_, &TabSelection::tabChanged, this, &ContentView::showCurrent);
  for (auto signal : {&AppModel::launchCheckedChanged, &AppModel::hasCredentialsChanged,
                      &AppModel::hasConnectedDriveChanged, &AppModel::extensionRegisteredChanged,
                      &AppModel::drivesLoadedChanged, &AppModel::drivesChanged,
                      &AppModel::connectedMountsChanged, &AppModel::refreshAlertChanged}) {
    connect(&model_, signal, this, [this] {
      // Several properties change in one step of the model; decide once.
      if (scheduled_) return;
      scheduled_ = true;
      // Being queued, the check runs after the current signal's handlers return, so several
      // properties changed in one step cause one check; setupStepMayHaveChanged clears scheduled_
      // to allow the next.
      QMetaObject::invokeMethod(
          this, [this] { setupStepMayHaveChanged(); }, Qt::QueuedConnection);
    });
  }
  showCurrent();
}

void ContentView::setupStepMayHaveChanged() {
  scheduled_ = false;
  const std::optional<AppModel::SetupStep> step = model_.setupStep();
  if (step == step_) return;
  // Only leaving chooseDrive with no step after it switches to Drives; any other change of step
  // leaves the tab as it is.
  const bool endedByConnecting = step_ == AppModel::SetupStep::chooseDrive && !step;
  step_ = step;
  // step_ is already updated, so if setTab emits tabChanged, that showCurrent builds the tab view
  // and the call below returns early; otherwise the call below builds it.
  if (endedByConnecting) tab_.setTab(Tab::drives);
  showCurrent();
}

void ContentView::showCurrent() {
  const bool setup = step_.has_value();
  topBar_->setVisible(!setup);
  // The same tab stays as it is; a new face starts with fresh view state.
  if (current_ && !setup && !shownSetup_ && shownTab_ == tab_.tab()) return;
  if (current_) {
    current_->hide();
    // The old view is hidden at once and deleted on return to the event loop.
    current_->deleteLater();
  }
  QWidget* view = nullptr;
  if (setup) {
    view = factories_.setupView ? factories_.setupView(model_, *step_, body_)
                                : new SetupView(model_, *step_, {}, body_);
    // With no tab recorded, the next tab shown after setup is always built fresh.
    shownTab_.reset();
  } else {
    switch (tab_.tab()) {
      case Tab::drives: view = new DrivesTab(model_, body_); break;
      case Tab::activity: view = new ActivityTab(model_, body_); break;
      case Tab::settings:
        view = factories_.settingsTab ? factories_.settingsTab(model_, body_)
                                      : new SettingsTab(model_, {}, body_);
        break;
    }
    shownTab_ = tab_.tab();
    // Keeps the picker's checked segment matching the tab shown, including tab changes that did
    // not come from a click.
    segments_->button(static_cast<int>(tab_.tab()))->setChecked(true);
  }
  shownSetup_ = setup;
  body_->layout()->addWidget(view);
  current_ = view;
  view->show();
}

void ContentView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Spontaneous show events come from the window system, for example restoring a minimized window;
  // only the application's own show refreshes the drives.
  if (event->spontaneous()) return;
  model_.start(model_.refreshDrives(false));
}

}  // namespace varnel
