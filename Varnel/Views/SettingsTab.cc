/*
 * Builds the scrollable settings page: an alert slot that follows the model's action alert, then
 * Account, Updates, Crash reports and Experimental group boxes. Each make*Section creates widgets
 * and stores pointers to them in members. The update* methods then write current values into those
 * members, so every section must exist before the constructor's first calls to updateAccount,
 * updateUpdates and updateSwitches. Later, signals from the model and from the optional updater
 * call the same update methods. Clicks on the switches go to the model or the updater, and the
 * update methods set the shown state.
 */
#include "Varnel/Views/SettingsTab.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "Shared/Support/BundleInfo.h"
#include "Varnel/Model/AppModel.h"
#include "Varnel/Model/AppUpdater.h"
#include "Varnel/Views/AlertRow.h"
#include "Varnel/Views/BetaTag.h"
#include "Varnel/Views/LiveSection.h"
#include "Varnel/Views/StoragePresentation.h"
#include "Varnel/Views/SymbolIcon.h"

namespace varnel {
namespace {

// Side in pixels of the avatar label, of the initials circle and of the fallback symbol.
constexpr int kAvatarSide = 32;

// Shown, unreadable, while no account is loaded.
constexpr const char* kPlaceholderEmail = "someone@example.com";

QGroupBox* section(const QString& title, QWidget* parent) {
  auto* box = new QGroupBox(title, parent);
  // The box's accessible name is its title.
  box->setAccessibleName(title);
  return box;
}

QHBoxLayout* footerRow() {
  // The leading stretch pushes every button added after it to the right edge.
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  return row;
}

QPixmap initialsAvatar(const QString& initials, const QFont& base) {
  // Starts transparent, so the corners outside the circle stay see-through.
  QPixmap pixmap(kAvatarSide, kAvatarSide);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  // Vertical gradient from grey at 70% opacity at the top to solid grey at the bottom.
  QLinearGradient gradient(0, 0, 0, kAvatarSide);
  QColor top(Qt::gray);
  top.setAlphaF(0.7F);
  gradient.setColorAt(0, top);
  gradient.setColorAt(1, QColor(Qt::gray));
  painter.setPen(Qt::NoPen);
  painter.setBrush(gradient);
  painter.drawEllipse(QRectF(0, 0, kAvatarSide, kAvatarSide));
  // Copies the given font and makes it semibold for the letters.
  QFont font = base;
  font.setWeight(QFont::DemiBold);
  painter.setFont(font);
  painter.setPen(Qt::white);
  painter.drawText(QRectF(0, 0, kAvatarSide, kAvatarSide), Qt::AlignCenter, initials);
  return pixmap;
}

// The platform's placeholder look: the text's shape as a grey bar.
void setRedacted(QLabel& label, bool redacted) {
  // The transparent text colour hides the characters while the label still takes their size, and
  // the background makes the bar; an empty style sheet brings the normal look back.
  label.setStyleSheet(redacted ? QStringLiteral("QLabel { color: transparent; background: "
                                                "rgba(128,128,128,0.25); border-radius: 3px; }")
                               : QString());
}

}  // namespace

// Takes the first character of at most two words, skipping runs of spaces, and upper-cases each;
// e.g. "red  fox den" gives "RF". A missing name, an empty one or one made only of spaces gives
// nullopt.
std::optional<std::string> accountInitials(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  std::string letters;
  int words = 0;
  std::size_t at = 0;
  while (words < 2 && at < name->size()) {
    if ((*name)[at] == ' ') {
      ++at;
      continue;
    }
    // The first character of the word, whole even when it takes several
    // bytes.
    const QString word = QString::fromStdString(name->substr(at, name->find(' ', at) - at));
    // A character outside the Basic Multilingual Plane takes two UTF-16 units, so both halves of
    // the pair are kept.
    const QString first = word.left(word.at(0).isHighSurrogate() ? 2 : 1);
    letters += first.toUpper().toStdString();
    ++words;
    // Jumps to the space after the word; the next pass skips the spaces, and npos means no word is
    // left.
    at = name->find(' ', at);
    if (at == std::string::npos) break;
  }
  if (letters.empty()) return std::nullopt;
  return letters;
}

SettingsTab::SettingsTab(AppModel& model, Options options, QWidget* parent)
    : QWidget(parent), model_(model), options_(std::move(options)) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* form = new QWidget(scroll);
  auto* sections = new QVBoxLayout(form);
  sections->setContentsMargins(20, 16, 20, 16);
  sections->setSpacing(14);
  // What a change made here could not do (a setting the file would not
  // take, a failed sign-out) shows where it was asked for.
  auto* alert = new LiveSection(
      [this](QWidget* content, QVBoxLayout* layout) {
        layout->setContentsMargins(0, 0, 0, 0);
        if (model_.actionAlert())
          layout->addWidget(new AlertRow(model_, *model_.actionAlert(), content));
      },
      form);
  alert->follow(&model_, &AppModel::actionAlertChanged);
  sections->addWidget(alert);
  sections->addWidget(makeAccountSection());
  sections->addWidget(makeUpdatesSection());
  sections->addWidget(makeCrashSection());
  sections->addWidget(makeExperimentalSection());
  sections->addStretch(1);
  scroll->setWidget(form);
  outer->addWidget(scroll);

  connect(&model_, &AppModel::accountChanged, this, &SettingsTab::updateAccount);
  // The count of active operations decides whether Sign Out is enabled, so it refreshes the
  // account part too.
  connect(&model_, &AppModel::activeOperationsChanged, this, &SettingsTab::updateAccount);
  connect(&model_, &AppModel::crashReportingEnabledChanged, this, &SettingsTab::updateSwitches);
  connect(&model_, &AppModel::proxyFoldersEnabledChanged, this, &SettingsTab::updateSwitches);
  // The updater is optional; without one no signal refreshes the updates section after the
  // constructor.
  if (AppUpdater* updater = options_.updater) {
    connect(updater, &AppUpdater::canCheckForUpdatesChanged, this, &SettingsTab::updateUpdates);
    connect(updater, &AppUpdater::automaticallyChecksForUpdatesChanged, this,
            &SettingsTab::updateUpdates);
    connect(updater, &AppUpdater::failureTextChanged, this, &SettingsTab::updateUpdates);
  }
  // Fills every section once with the current values.
  updateAccount();
  updateUpdates();
  updateSwitches();
}

void SettingsTab::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // An account already loaded is not asked for again.
  if (!model_.account()) model_.start(model_.refreshAccount());
}

QWidget* SettingsTab::makeAccountSection() {
  QGroupBox* box = section(QStringLiteral("Account"), this);
  auto* layout = new QVBoxLayout(box);
  auto* row = new QHBoxLayout;
  row->setSpacing(11);
  avatar_ = new QLabel(box);
  avatar_->setFixedSize(kAvatarSide, kAvatarSide);
  row->addWidget(avatar_);
  auto* lines = new QVBoxLayout;
  lines->setSpacing(1);
  accountName_ = new QLabel(box);
  accountName_->setTextFormat(Qt::PlainText);
  accountName_->setObjectName(QStringLiteral("accountName"));
  lines->addWidget(accountName_, 0, Qt::AlignLeft);
  accountEmail_ = captionLabel(QString(), true, box, false);
  accountEmail_->setTextFormat(Qt::PlainText);
  accountEmail_->setObjectName(QStringLiteral("accountEmail"));
  lines->addWidget(accountEmail_, 0, Qt::AlignLeft);
  row->addLayout(lines);
  row->addStretch(1);
  layout->addLayout(row);

  QHBoxLayout* footer = footerRow();
  auto* manage = new QPushButton(QStringLiteral("Manage Account"), box);
  manage->setAccessibleName(manage->text());
  // An openURL callback given in the options replaces the system handler.
  connect(manage, &QPushButton::clicked, this, [this] {
    const QUrl url(qtText(AppModel::profileURL()));
    if (options_.openURL) {
      options_.openURL(url);
    } else {
      QDesktopServices::openUrl(url);
    }
  });
  footer->addWidget(manage);
  signOut_ = new QPushButton(QStringLiteral("Sign Out…"), box);
  signOut_->setAccessibleName(signOut_->text());
  connect(signOut_, &QPushButton::clicked, this, &SettingsTab::confirmSignOut);
  footer->addWidget(signOut_);
  layout->addLayout(footer);
  return box;
}

void SettingsTab::updateAccount() {
  const std::optional<AppModel::AccountProfile>& account = model_.account();
  // Initials need both an account and a name that yields letters; otherwise the generic person
  // symbol is shown.
  const std::optional<std::string> initials =
      account ? accountInitials(account->name) : std::nullopt;
  if (initials) {
    avatar_->setPixmap(initialsAvatar(qtText(*initials), font()));
  } else {
    avatar_->setPixmap(symbolIcon("person.crop.circle.fill").pixmap(kAvatarSide, kAvatarSide));
  }
  // With no initials the avatar gets an empty accessible name.
  avatar_->setAccessibleName(initials ? qtText(*initials) : QString());
  if (!account) {
    // Placeholder texts give the redacted bars a text-like width while no account is loaded.
    accountName_->setText(QStringLiteral("Account name"));
    accountEmail_->setText(QString::fromLatin1(kPlaceholderEmail));
  } else {
    // Shows the name first, then the e-mail address, then "Signed in".
    accountName_->setText(qtText(account->name    ? *account->name
                                 : account->email ? *account->email
                                                  : std::string("Signed in")));
    // The e-mail address goes under a name; the line keeps its height
    // either way.
    accountEmail_->setText(account->name && account->email ? qtText(*account->email)
                                                           : QStringLiteral(" "));
  }
  setRedacted(*accountName_, !account);
  setRedacted(*accountEmail_, !account);
  // Sign Out stays disabled while any operation is active.
  signOut_->setEnabled(model_.activeOperations() <= 0);
}

void SettingsTab::confirmSignOut() {
  // A second click while the dialog is open is ignored.
  if (confirmation_ != nullptr) return;
  confirmation_ = new QMessageBox(this);
  confirmation_->setIcon(QMessageBox::Question);
  confirmation_->setWindowTitle(QStringLiteral("Sign out of Varnel?"));
  confirmation_->setText(QStringLiteral("Sign out of Varnel?"));
  confirmation_->setInformativeText(
      QStringLiteral("Connected Drives are turned off and the local cache is emptied."));
  QPushButton* signOut =
      confirmation_->addButton(QStringLiteral("Sign Out"), QMessageBox::DestructiveRole);
  signOut->setAccessibleName(signOut->text());
  QPushButton* cancel = confirmation_->addButton(QMessageBox::Cancel);
  cancel->setAccessibleName(QStringLiteral("Cancel"));
  // Cancel is the default button, so pressing Enter does not sign out.
  confirmation_->setDefaultButton(cancel);
  // Window-modal and opened with open(), so nothing blocks here; the answer arrives through
  // finished.
  confirmation_->setWindowModality(Qt::WindowModal);
  connect(confirmation_, &QMessageBox::finished, this, [this, signOut] {
    // Any way of closing other than the Sign Out button, Escape included, counts as cancel.
    const bool confirmed = confirmation_->clickedButton() == signOut;
    // Deleted later because this runs inside the dialog's own signal; clearing the pointer lets
    // the next click build a new dialog.
    confirmation_->deleteLater();
    confirmation_ = nullptr;
    if (confirmed) model_.start(model_.signOut());
  });
  confirmation_->open();
}

QWidget* SettingsTab::makeUpdatesSection() {
  QGroupBox* box = section(QStringLiteral("Updates"), this);
  auto* layout = new QVBoxLayout(box);
  auto* rows = new QFormLayout;
  auto* value = new QHBoxLayout;
  value->setSpacing(6);
  version_ = new QLabel(box);
  version_->setObjectName(QStringLiteral("installedVersion"));
  version_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  value->addWidget(version_);
  value->addWidget(new BetaTag(box));
  value->addStretch(1);
  rows->addRow(QStringLiteral("Version"), value);
  layout->addLayout(rows);
  automaticChecks_ = new QCheckBox(QStringLiteral("Automatically check for updates"), box);
  automaticChecks_->setAccessibleName(automaticChecks_->text());
  // clicked fires only on user action, not on setChecked, so updateUpdates setting the box does
  // not call back into the updater.
  connect(automaticChecks_, &QCheckBox::clicked, this, [this](bool on) {
    if (options_.updater != nullptr) options_.updater->setAutomaticallyChecksForUpdates(on);
  });
  layout->addWidget(automaticChecks_);
  // A failed update says so here, without a dialog: an automatic one fails
  // while nobody looks.
  updateFailure_ = captionLabel(QString(), false, box);
  updateFailure_->setObjectName(QStringLiteral("updateFailure"));
  updateFailure_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(updateFailure_);

  // The Check for Updates button exists only with an available updater; otherwise checkForUpdates_
  // stays null and an explanation is shown instead.
  const bool available = options_.updater != nullptr && options_.updater->isAvailable();
  if (available) {
    QHBoxLayout* footer = footerRow();
    checkForUpdates_ = new QPushButton(QStringLiteral("Check for Updates…"), box);
    checkForUpdates_->setAccessibleName(checkForUpdates_->text());
    connect(checkForUpdates_, &QPushButton::clicked, this, [this] {
      // A null controller makes the click do nothing.
      if (StandardUpdaterController* controller = options_.updater->controller()) {
        controller->checkForUpdates();
      }
    });
    footer->addWidget(checkForUpdates_);
    layout->addLayout(footer);
  } else {
    // Without an updater this is a build without a feed.
    const std::string why =
        options_.updater != nullptr
            ? options_.updater->unavailableText()
            : AppUpdater::unavailableTextFor(false, ApplicationFolder::Replaceable::yes);
    layout->addWidget(captionLabel(qtText(why), true, box));
  }
  return box;
}

void SettingsTab::updateUpdates() {
  AppUpdater* updater = options_.updater;
  version_->setText(qtText(updater != nullptr
                               ? updater->installedVersion()
                               : AppUpdater::installedVersionOf(BundleInfo::main())));
  automaticChecks_->setChecked(updater != nullptr && updater->automaticallyChecksForUpdates());
  automaticChecks_->setEnabled(updater != nullptr && updater->isAvailable());
  // checkForUpdates_ exists only when an available updater was given, so updater is non-null when
  // it is dereferenced here.
  if (checkForUpdates_ != nullptr) checkForUpdates_->setEnabled(updater->canCheckForUpdates());
  const std::string failure = updater != nullptr ? updater->failureText() : std::string();
  updateFailure_->setText(qtText(failure));
  // The failure line is hidden while there is no failure text.
  updateFailure_->setVisible(!failure.empty());
}

QWidget* SettingsTab::makeCrashSection() {
  QGroupBox* box = section(QStringLiteral("Crash reports"), this);
  auto* layout = new QVBoxLayout(box);
  crashReports_ = new QCheckBox(QStringLiteral("Send anonymous crash reports to Tarn Works"), box);
  crashReports_->setAccessibleName(crashReports_->text());
  // Without a reporting destination the switch cannot be changed.
  crashReports_->setEnabled(options_.crashReportingAvailable);
  // The switch shows the model's value; a click asks the model to change it.
  connect(crashReports_, &QCheckBox::clicked, this, [this](bool on) {
    model_.setCrashReportingEnabled(on);
    // Reads the model back at once, so if the model keeps its old value the box returns to it.
    updateSwitches();
  });
  layout->addWidget(crashReports_);
  layout->addWidget(captionLabel(
      options_.crashReportingAvailable
          ? QStringLiteral("A report carries the crashing code path, the Varnel version, and the "
                           "version of your system and the computer model. It never includes "
                           "file names, file contents, folder paths, or account details. A "
                           "connected Drive applies a change the next time it is connected.")
          : QStringLiteral(
                "This build was made without a crash reporting destination, so nothing is sent."),
      true, box));
  return box;
}

QWidget* SettingsTab::makeExperimentalSection() {
  QGroupBox* box = section(QStringLiteral("Experimental"), this);
  auto* layout = new QVBoxLayout(box);
  proxyFolders_ = new QCheckBox(QStringLiteral("Proxy folders"), box);
  proxyFolders_->setAccessibleName(proxyFolders_->text());
  connect(proxyFolders_, &QCheckBox::clicked, this, [this](bool on) {
    model_.setProxyFoldersEnabled(on);
    // As with crash reports, the box is set again from the model's value after the request.
    updateSwitches();
  });
  layout->addWidget(proxyFolders_);
  layout->addWidget(captionLabel(
      QStringLiteral("Experimental. Adds a Proxies switch under each connected Drive. It mounts a "
                     "read-only folder of small proxies of the Drive's videos, for Premiere and "
                     "Resolve to attach while you edit on a slow connection. Opening a folder "
                     "there starts making proxies of its videos."),
      true, box));
  return box;
}

void SettingsTab::updateSwitches() {
  // A build without a destination sends nothing, whatever the stored choice.
  crashReports_->setChecked(options_.crashReportingAvailable && model_.crashReportingEnabled());
  proxyFolders_->setChecked(model_.proxyFoldersEnabled());
}

}  // namespace varnel
