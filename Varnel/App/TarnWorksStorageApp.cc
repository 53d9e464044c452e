/*
 * Wires the application together. The constructor builds the model and updater, from the Options
 * factories when given, fills in the default view factories, makes the shared QActions and keeps
 * their text and state in step with the model's signals, then sets up the tray icon. The main
 * window and tray popup are made on first use and reused. The actions sit in both the menu bar and
 * the tray menu, so one updateActions() call updates both places.
 */
#include "Varnel/App/TarnWorksStorageApp.h"

#include <QApplication>
#include <QCursor>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>

#include "Shared/CrashReporting/CrashReporting.h"
#include "Shared/Support/Configuration.h"
#include "Varnel/App/DesktopFileManager.h"
#include "Varnel/App/SaveLocationDialog.h"
#include "Varnel/App/TrayIconImage.h"
#include "Varnel/Model/AppModelUpdateAccess.h"
#include "Varnel/Views/MenuBarContent.h"
#include "Varnel/Views/SettingsTab.h"
#include "Varnel/Views/SetupView.h"

namespace varnel {
namespace {

// Content size of a new main window; its height gets the menu bar's height added when the window
// is made.
constexpr int kDefaultWidth = 620;
constexpr int kDefaultHeight = 520;

// The updater's "… is still in use" question, modal; the index of the
// button chosen.
std::size_t askWhileDrivesAreInUse(const UpdateBusyAlert& alert) {
  QMessageBox box;
  box.setIcon(QMessageBox::Warning);
  box.setText(QString::fromStdString(alert.messageText));
  box.setInformativeText(QString::fromStdString(alert.informativeText));
  std::vector<QAbstractButton*> buttons;
  for (const std::string& title : alert.buttons) {
    // Every button takes AcceptRole, so any click closes the box; a button's index matches its
    // place in alert.buttons.
    buttons.push_back(box.addButton(QString::fromStdString(title), QMessageBox::AcceptRole));
  }
  if (!buttons.empty()) box.setDefaultButton(qobject_cast<QPushButton*>(buttons.front()));
  box.exec();
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    if (box.clickedButton() == buttons[i]) return i;
  }
  // One past the last index: with two buttons, closing the box returns 2.
  return buttons.size();  // closed without a choice: "Install Later"
}

}  // namespace

// The model's standard environment, with the desktop file manager and the save dialog as its
// hooks.
AppModel::Environment TarnWorksStorageApp::standardEnvironment() {
  AppModel::Environment environment = AppModel::Environment::standard();
  environment.showInFileManager = &DesktopFileManager::show;
  environment.chooseSaveLocation = &SaveLocationDialog::choose;
  return environment;
}

TarnWorksStorageApp::TarnWorksStorageApp(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {
  // The tab selection first, then crash reporting, so it covers the model's
  // construction, then the model.
  tab_.setTab(MainWindowTab::drives);
  CrashReporting::start(CrashReporting::Process::host);
  model_ =
      options_.makeModel ? options_.makeModel() : std::make_unique<AppModel>(standardEnvironment());
  updater_ = options_.makeUpdater
                 ? options_.makeUpdater(*model_)
                 : makeAppUpdater(*model_, model_->defaults(), askWhileDrivesAreInUse);
  if (!options_.views.settingsTab) {
    // The factory captures `this` and reads updater_ only when a settings tab is built, by which
    // time the updater above is set.
    options_.views.settingsTab = [this](AppModel& model, QWidget* into) -> QWidget* {
      SettingsTab::Options settings;
      // Also an updater that offers nothing: the tab says why not.
      settings.updater = updater_.get();
      settings.crashReportingAvailable =
          CrashReporting::connectionString(BundleInfo::main()).has_value();
      return new SettingsTab(model, std::move(settings), into);
    };
  }
  if (!options_.views.setupView) {
    options_.views.setupView = [](AppModel& model, AppModel::SetupStep step,
                                  QWidget* into) -> QWidget* {
      SetupView::Options setup;
      setup.showInFolder = &DesktopFileManager::showItems;
      return new SetupView(model, step, std::move(setup), into);
    };
  }

  makeActions();
  // Busy state, stored credentials and signing in decide every action's text and state, so a
  // change in any of them refreshes all of them.
  for (auto signal : {&AppModel::activeOperationsChanged, &AppModel::hasCredentialsChanged,
                      &AppModel::signingInChanged}) {
    connect(model_.get(), signal, this, &TarnWorksStorageApp::updateActions);
  }
  if (AppUpdater* updates = updater()) {
    connect(updates, &AppUpdater::canCheckForUpdatesChanged, this,
            &TarnWorksStorageApp::updateActions);
  }
  // Called once now, so the actions match the model before any signal fires.
  updateActions();

  // The tray's context menu shares cancelSignIn_ and quit_ with the main window's menu, so both
  // show the same state.
  trayMenu_.addAction(tr("Open Varnel"), this, [this] { openMainWindow(); });
  trayMenu_.addAction(cancelSignIn_);
  trayMenu_.addAction(quit_);
  tray_.setContextMenu(&trayMenu_);
  tray_.setToolTip(QString::fromStdString(appDisplayName()));
  connect(&tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
    // Only a plain click (Trigger) opens the popup; a context click shows the menu set above.
    if (why == QSystemTrayIcon::Trigger) showTrayPopup();
  });
  connect(model_.get(), &AppModel::statusChanged, this, &TarnWorksStorageApp::updateTrayIcon);
  updateTrayIcon();
  tray_.show();
  // Without a tray the main window is the only way in: closing it quits.
  QApplication::setQuitOnLastWindowClosed(!QSystemTrayIcon::isSystemTrayAvailable());
}

TarnWorksStorageApp::~TarnWorksStorageApp() {
  // Both are top-level widgets made without a parent, so deleting this object does not take them
  // with it; they are deleted here instead.
  delete window_.data();
  delete popup_.data();
}

void TarnWorksStorageApp::makeActions() {
  checkForUpdates_ = new QAction(tr("Check for Updates…"), this);
  // Shown only when this build has an update feed.
  checkForUpdates_->setVisible(updater() != nullptr);
  if (AppUpdater* updates = updater()) {
    // This connection exists only when there is an updater; with no controller, the click does
    // nothing.
    connect(checkForUpdates_, &QAction::triggered, this, [updates] {
      if (StandardUpdaterController* controller = updates->controller())
        controller->checkForUpdates();
    });
  }
  signIn_ = new QAction(this);
  connect(signIn_, &QAction::triggered, this, [this] { model_->start(model_->signIn()); });
  cancelSignIn_ = new QAction(tr("Cancel Sign In"), this);
  connect(cancelSignIn_, &QAction::triggered, this, [this] { model_->cancelSignIn(); });
  signOut_ = new QAction(tr("Sign Out"), this);
  connect(signOut_, &QAction::triggered, this, [this] { model_->start(model_->signOut()); });
  refresh_ = new QAction(tr("Refresh"), this);
  refresh_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
  // With WindowShortcut, Ctrl+R acts only in the window holding the action, which is why
  // openMainWindow() adds it to the window as well.
  refresh_->setShortcutContext(Qt::WindowShortcut);
  connect(refresh_, &QAction::triggered, this,
          [this] { model_->start(model_->refreshDrives(false)); });
  quit_ = new QAction(tr("Quit"), this);
  quit_->setShortcut(QKeySequence::Quit);
  // Queued, so the event loop ends only after the click that triggered it, for example in the tray
  // menu, has returned.
  connect(quit_, &QAction::triggered, qApp, &QApplication::quit, Qt::QueuedConnection);
}

void TarnWorksStorageApp::updateActions() {
  // Any running operation blocks sign in, sign out and refresh, so a second one cannot start on
  // top of it.
  const bool busy = model_->activeOperations() > 0;
  signIn_->setText(model_->hasCredentials() ? tr("Sign In Again…") : tr("Sign In…"));
  signIn_->setEnabled(!busy);
  signOut_->setEnabled(!busy && model_->hasCredentials());
  refresh_->setEnabled(!busy);
  // Never held by the operation it ends.
  cancelSignIn_->setVisible(model_->signingIn());
  // One check at a time, as in Settings.
  if (AppUpdater* updates = updater()) checkForUpdates_->setEnabled(updates->canCheckForUpdates());
}

void TarnWorksStorageApp::updateTrayIcon() {
  const std::string name = varnel::trayIconName(model_->statusKind());
  // An unchanged icon name returns early, so status changes that keep the same kind do not reload
  // the image.
  if (name == trayIconName_) return;
  trayIconName_ = name;
  tray_.setIcon(trayIconImage(name));
}

QMainWindow* TarnWorksStorageApp::openMainWindow() {
  // Made once and reused; WA_DeleteOnClose deletes it when it closes, so the next call builds a
  // fresh window.
  if (!window_) {
    auto* window = new QMainWindow();
    window->setObjectName(kWindowIdentifier);
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(QString::fromStdString(appDisplayName()));
    window->setWindowIcon(trayIconImage("MenuBarReel"));
    QMenu* app = window->menuBar()->addMenu(QString::fromStdString(appDisplayName()));
    app->addAction(checkForUpdates_);
    app->addAction(signIn_);
    app->addAction(cancelSignIn_);
    app->addAction(signOut_);
    app->addSeparator();
    app->addAction(quit_);
    QMenu* view = window->menuBar()->addMenu(tr("View"));
    view->addAction(refresh_);
    window->addAction(refresh_);
    // The content follows tab_, so a tab chosen from the popup before this call is the one shown.
    window->setCentralWidget(new ContentView(*model_, tab_, options_.views, window));
    // With a 24-pixel menu bar, the window is 620×544, which keeps 520 pixels for the content.
    window->resize(kDefaultWidth, kDefaultHeight + window->menuBar()->sizeHint().height());
    window_ = window;
  }
  window_->show();
  window_->raise();
  window_->activateWindow();
  return window_;
}

void TarnWorksStorageApp::showTrayPopup() {
  // Made once; dismissing it only hides it, so the same widget is shown again next time.
  if (!popup_) {
    auto open = [this] { openMainWindow(); };
    QWidget* content = nullptr;
    if (options_.trayPopup) {
      content = options_.trayPopup(*model_, tab_, open);
    } else {
      MenuBarContent::Hooks hooks;
      hooks.openMainWindow = [this](MenuBarContent::Tab tab) {
        switch (tab) {
          case MenuBarContent::Tab::drives: tab_.setTab(MainWindowTab::drives); break;
          case MenuBarContent::Tab::activity: tab_.setTab(MainWindowTab::activity); break;
          case MenuBarContent::Tab::settings: tab_.setTab(MainWindowTab::settings); break;
        }
        // The popup is hidden before the window opens, so it does not stay over the window.
        if (popup_) popup_->hide();
        openMainWindow();
      };
      auto* menu = new MenuBarContent(*model_, std::move(hooks));
      connect(menu, &MenuBarContent::dismissRequested, menu, &QWidget::hide);
      content = menu;
    }
    // As a Qt::Popup, it closes when the person clicks outside it.
    content->setWindowFlags(Qt::Popup | Qt::FramelessWindowHint);
    popup_ = content;
  }
  // Under the icon when the tray says where it is, else at the pointer.
  QRect icon = tray_.geometry();
  QPoint at = icon.isValid() ? icon.bottomLeft() : QCursor::pos();
  popup_->adjustSize();
  if (QScreen* screen = QGuiApplication::screenAt(at)) {
    const QRect area = screen->availableGeometry();
    // Keeps the popup's right edge on screen: with the area's right edge at 1919, a 300-pixel
    // popup and an icon at x 1800, x becomes 1619.
    at.setX(std::min(at.x(), area.right() - popup_->width()));
    if (at.y() + popup_->height() > area.bottom())
      at.setY(icon.isValid() ? icon.top() - popup_->height() : at.y() - popup_->height());
  }
  popup_->move(at);
  popup_->show();
}

}  // namespace varnel
