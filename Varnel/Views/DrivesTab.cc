/*
 * Lays out the Drives tab inside a scroll area: a live status section, a banner asking for
 * approval of the extension, the Drives list, and the local cache controls. The two live sections
 * rebuild their content through buildAlertOrStatus and buildApproval when the model emits the
 * signals they follow. The Drives list is a ModelRowList over MountRowListModel that builds
 * DriveRows or an UnauthorizedMountRow for each row. One AlertDisclosures keeps whether each
 * alert's Details are open across rebuilds, keyed by identity strings, and forgetGoneAlerts prunes
 * it when alerts change. The cache slider edits a draft in whole gigabytes, which is committed on
 * release, after a settle delay or on hide.
 */
#include "Varnel/Views/DrivesTab.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QUrl>
#include <QVBoxLayout>
#include <cmath>
#include <set>

#include "Varnel/Model/AppModel.h"
#include "Varnel/Views/AlertRow.h"
#include "Varnel/Views/AlertTechnicalDetails.h"
#include "Varnel/Views/ByteCountText.h"
#include "Varnel/Views/DriveRows.h"
#include "Varnel/Views/FormSection.h"
#include "Varnel/Views/LiveSection.h"
#include "Varnel/Views/ModelRowList.h"
#include "Varnel/Views/MountRowListModel.h"
#include "Varnel/Views/StoragePresentation.h"
#include "Varnel/Views/SymbolIcon.h"
#include "Varnel/Views/UnauthorizedMountRow.h"
#include "Varnel/Views/ViewStyle.h"

namespace varnel {
namespace {

// The slider moves in gigabytes; its integer scale counts them.
constexpr double kGigabyte = 1'000'000'000.0;
// The slider's range is 5 to 200, so it sets limits from 5 × 10⁹ to 200 × 10⁹ bytes.
constexpr int kSliderMinimum = 5;
constexpr int kSliderMaximum = 200;

// What the status section shows: the status, or an alert in its place,
// and the progress of the operation under way.
void followStatus(LiveSection* section, AppModel& model) {
  // These are the signals whose values buildAlertOrStatus reads: the status, the action alert, and
  // the operation count behind its progress bar.
  section->follow(&model, &AppModel::statusChanged);
  section->follow(&model, &AppModel::actionAlertChanged);
  section->follow(&model, &AppModel::activeOperationsChanged);
}

// refreshFailed, offline and stale share orange. Every other kind, signedOut among them, falls to
// the secondary text colour.
QColor statusColor(AppModel::StatusKind kind) {
  switch (kind) {
    case AppModel::StatusKind::refreshFailed:
    case AppModel::StatusKind::offline:
    case AppModel::StatusKind::stale: return ViewStyle::orange();
    case AppModel::StatusKind::checking: return ViewStyle::blue();
    case AppModel::StatusKind::needsAttention: return ViewStyle::red();
    default: return ViewStyle::secondaryText();
  }
}

QLabel* symbolLabel(const std::string& symbol, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setPixmap(symbolIcon(symbol).pixmap(22, 22));
  label->setFixedWidth(24);
  label->setAlignment(Qt::AlignCenter);
  return label;
}

}  // namespace

DrivesTab::DrivesTab(AppModel& model, QWidget* parent)
    : QWidget(parent), model_(model), mountRowList_(new MountRowListModel(model, this)) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  outer->addWidget(scroll);

  // The form has no parent until scroll->setWidget at the end takes it.
  auto* form = new QWidget();
  auto* layout = new QVBoxLayout(form);
  layout->setContentsMargins(20, 16, 20, 16);
  layout->setSpacing(8);

  auto* status = new LiveSection(
      [this](QWidget* content, QVBoxLayout* inner) { buildAlertOrStatus(content, inner); }, form);
  followStatus(status, model_);
  layout->addWidget(status);

  auto* approval = new LiveSection(
      [this](QWidget* content, QVBoxLayout* inner) { buildApproval(content, inner); }, form);
  approval->follow(&model_, &AppModel::extensionRegisteredChanged);
  approval->follow(&model_, &AppModel::otherInstalledCopiesChanged);
  layout->addWidget(approval);

  layout->addWidget(drivesSection(form));

  layout->addWidget(cacheSection());
  layout->addStretch(1);
  scroll->setWidget(form);

  // The timer is only started in showEvent and stopped in hideEvent, so the cache is measured
  // again only while the tab is visible.
  cacheTimer_.setInterval(kCacheMeasureIntervalMs);
  connect(&cacheTimer_, &QTimer::timeout, this,
          [this] { model_.start(model_.refreshCacheSize()); });
  // Each of these signals can change which alerts are on screen, so each one prunes the stored
  // open states.
  for (auto alerts : {&AppModel::actionAlertChanged, &AppModel::refreshAlertChanged,
                      &AppModel::driveAlertsChanged, &AppModel::statusChanged}) {
    connect(&model_, alerts, this, &DrivesTab::forgetGoneAlerts);
  }
  connect(&model_, &AppModel::cacheBytesChanged, this, &DrivesTab::updateCacheTexts);
  connect(&model_, &AppModel::activeOperationsChanged, this, &DrivesTab::updateCacheTexts);
  // The first call fills the size label and the button state before any signal arrives.
  updateCacheTexts();
}

const std::optional<StorageAlert>& DrivesTab::statusAlert() const {
  // The action alert wins over the refresh alert. The reference points into the model and stays
  // valid only while the model keeps that optional.
  return model_.actionAlert() ? model_.actionAlert() : model_.refreshAlert();
}

std::string DrivesTab::statusAlertIdentity() const {
  // Precondition: statusAlert() is set. The place "action" or "refresh" is part of the identity,
  // so the same alert in either slot keeps a separate open state.
  return AlertDisclosures::identity(model_.actionAlert() ? "action" : "refresh", *statusAlert());
}

std::optional<std::string> DrivesTab::stallAttemptIdentity() const {
  // Relies on visibleSyncStall() being set whenever stallAttemptDetail() is. The identity depends
  // only on the stall's start time.
  if (!model_.stallAttemptDetail()) return std::nullopt;
  // One stall, however many attempts it counts: it is known by its start.
  return "stall\n" + model_.visibleSyncStall()->since.iso8601();
}

// Collects the identity of every alert shown now, including each Drive's alert, and keeps only
// those open states. An alert that goes away takes its state with it.
void DrivesTab::forgetGoneAlerts() {
  std::set<std::string> shown;
  if (statusAlert()) shown.insert(statusAlertIdentity());
  if (std::optional<std::string> stall = stallAttemptIdentity()) shown.insert(*stall);
  for (const auto& [driveId, alert] : model_.driveAlerts()) {
    shown.insert(AlertDisclosures::identity(DriveRows::alertPlace(driveId), alert));
  }
  alertDisclosures_.keepOnly(shown);
}

void DrivesTab::buildAlertOrStatus(QWidget* content, QVBoxLayout* layout) {
  // An alert replaces the status entirely, and the early return leaves out the status header.
  if (const std::optional<StorageAlert>& alert = statusAlert()) {
    auto* section = new FormSection(QString(), content);
    auto* row = new AlertRow(model_, *alert, section);
    if (row->technicalDetails()) {
      alertDisclosures_.follow(row->technicalDetails(), statusAlertIdentity());
    }
    section->addRow(row);
    layout->addWidget(section);
    return;
  }
  using K = AppModel::StatusKind;
  const K kind = model_.statusKind();
  // Any other kind leaves the section with no content at all. signedOut is shown but gets the
  // secondary colour from statusColor.
  if (kind != K::signedOut && kind != K::refreshFailed && kind != K::offline && kind != K::stale &&
      kind != K::checking && kind != K::needsAttention) {
    return;
  }
  auto* section = new FormSection(QString(), content);
  auto* header = new QWidget(section);
  header->setObjectName("status-header");
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(11);
  QLabel* symbol = symbolLabel(statusSymbolName(kind), header);
  // The pixmap replaces the untinted one with a tinted one of the same 22-pixel size. symbolLabel
  // still supplies the width and the alignment.
  symbol->setPixmap(tintedSymbol(statusSymbolName(kind), 22, statusColor(kind)));
  row->addWidget(symbol);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  QLabel* title = ViewStyle::wrappingLabel(QString::fromStdString(model_.statusTitle()), header);
  title->setObjectName("status-title");
  texts->addWidget(title);
  QLabel* detail = ViewStyle::wrappingLabel(QString::fromStdString(model_.statusDetail()), header);
  detail->setObjectName("status-detail");
  detail->setFont(ViewStyle::caption());
  ViewStyle::makeSecondary(detail);
  texts->addWidget(detail);
  if (std::optional<std::string> attempt = model_.stallAttemptDetail()) {
    // Each pass tells the next attempt: the Details stay as the user left
    // them for as long as the stall lasts.
    auto* details = new AlertTechnicalDetails(*attempt, header);
    alertDisclosures_.follow(details, *stallAttemptIdentity());
    texts->addWidget(details);
  }
  row->addLayout(texts, 1);
  // The busy bar appears only while at least one operation is running.
  if (model_.activeOperations() > 0) {
    auto* progress = new QProgressBar(header);
    progress->setObjectName("status-progress");
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    progress->setFixedSize(40, 8);
    row->addWidget(progress);
  }
  section->addRow(header);
  layout->addWidget(section);
}

void DrivesTab::buildApproval(QWidget* content, QVBoxLayout* layout) {
  // Once the extension is registered, the banner builds nothing. extensionRegisteredChanged brings
  // the rebuild that removes it.
  if (model_.extensionRegistered()) return;
  auto* section = new FormSection(QString(), content);
  auto* banner = new QWidget(section);
  banner->setObjectName("approval-banner");
  auto* row = new QHBoxLayout(banner);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(11);
  row->addWidget(symbolLabel("exclamationmark.triangle.fill", banner));
  auto* texts = new QVBoxLayout();
  texts->setSpacing(4);
  texts->addWidget(ViewStyle::wrappingLabel(
      tr("Approve the File System Extension before a Drive can appear in the file manager."),
      banner));
  if (const std::string help = model_.extensionApprovalHelp(); !help.empty()) {
    QLabel* label = ViewStyle::wrappingLabel(QString::fromStdString(help), banner);
    label->setFont(ViewStyle::caption());
    ViewStyle::makeSecondary(label);
    texts->addWidget(label);
  }
  row->addLayout(texts, 1);
  auto* buttons = new QVBoxLayout();
  buttons->setSpacing(6);
  // The button appears only when other copies are installed. A click opens the folder of each
  // copy, one after another.
  if (!model_.otherInstalledCopies().empty()) {
    auto* show = new QPushButton(tr("Show in Folder"), banner);
    connect(show, &QPushButton::clicked, this, [this] {
      for (const std::filesystem::path& copy : model_.otherInstalledCopies()) {
        QDesktopServices::openUrl(
            QUrl::fromLocalFile(QString::fromStdString(copy.parent_path().string())));
      }
    });
    buttons->addWidget(show, 0, Qt::AlignRight);
  }
  auto* check = new QPushButton(tr("Check Again"), banner);
  check->setObjectName("approval-check-again");
  // The result of the new check comes back through extensionRegisteredChanged, which rebuilds this
  // banner.
  connect(check, &QPushButton::clicked, this, [this] { model_.start(model_.refreshExtension()); });
  buttons->addWidget(check, 0, Qt::AlignRight);
  row->addLayout(buttons);
  section->addRow(banner);
  layout->addWidget(section);
}

QWidget* DrivesTab::drivesSection(QWidget* parent) {
  auto* section = new FormSection(tr("Drives"), parent);
  section->setObjectName("drives-section");
  auto* box = new QWidget(section);
  auto* boxLayout = new QVBoxLayout(box);
  boxLayout->setContentsMargins(0, 0, 0, 0);
  boxLayout->setSpacing(8);  // as between the section's rows
  drivesEmpty_ = new QLabel(box);
  drivesEmpty_->setObjectName("drives-empty");
  ViewStyle::makeSecondary(drivesEmpty_);
  boxLayout->addWidget(drivesEmpty_);
  drivesEmptyDivider_ = ViewStyle::divider(box);
  boxLayout->addWidget(drivesEmptyDivider_);
  // The builder reads the row at the given index and treats any row without a Drive as an
  // unauthorized mount. The rows are spaced 8 apart.
  mountRows_ = new ModelRowList(
      *mountRowList_,
      [this](int at, QWidget* rowParent) -> QWidget* {
        const MountRowState& state = mountRowList_->rows()[static_cast<std::size_t>(at)];
        if (state.row.drive()) {
          return DriveRows::build(model_, state, alertDisclosures_, rowParent);
        }
        auto* unauthorized =
            new UnauthorizedMountRow(model_, state.row.unauthorized()->mountName, rowParent);
        // The row's name is the state's id, so each unauthorized row is named apart from the
        // others.
        unauthorized->setObjectName(QString::fromStdString(state.id));
        return unauthorized;
      },
      8, box);
  boxLayout->addWidget(mountRows_);
  section->addRow(box);

  auto* footer = new QWidget(section);
  auto* footerRow = new QHBoxLayout(footer);
  footerRow->setContentsMargins(0, 0, 0, 0);
  footerRow->addStretch(1);
  drivesRefresh_ = new QPushButton(tr("Refresh"), footer);
  drivesRefresh_->setObjectName("drives-refresh");
  connect(drivesRefresh_, &QPushButton::clicked, this,
          [this] { model_.start(model_.refreshDrives(false)); });
  footerRow->addWidget(drivesRefresh_);
  section->setFooter(footer);

  // These are the values that updateDrivesChrome reads: the row count, credentials, whether the
  // list has loaded, the refresh alert, and running operations.
  connect(mountRows_, &ModelRowList::rowsChanged, this, &DrivesTab::updateDrivesChrome);
  connect(&model_, &AppModel::hasCredentialsChanged, this, &DrivesTab::updateDrivesChrome);
  connect(&model_, &AppModel::drivesLoadedChanged, this, &DrivesTab::updateDrivesChrome);
  connect(&model_, &AppModel::refreshAlertChanged, this, &DrivesTab::updateDrivesChrome);
  connect(&model_, &AppModel::activeOperationsChanged, this, &DrivesTab::updateDrivesChrome);
  updateDrivesChrome();
  return section;
}

QString DrivesTab::drivesEmptyText() const {
  // The checks run in order: signed out, then not loaded yet (failed or still loading), then
  // loaded with no Drives.
  if (!model_.hasCredentials()) return tr("Sign in to see your Drives.");
  // Until a load has answered, an empty list says nothing about the
  // account: the Drives are still coming, or could not be asked for.
  if (!model_.drivesLoaded()) {
    return model_.refreshAlert() ? tr("Your Drives could not be loaded yet.")
                                 : tr("Loading your Drives…");
  }
  return tr("No Drives are authorized for this account.");
}

void DrivesTab::updateDrivesChrome() {
  const bool noDrives = model_.drives().empty();
  drivesEmpty_->setText(drivesEmptyText());
  drivesEmpty_->setVisible(noDrives);
  // The list can have rows while there are no Drives, for example one unauthorized mount. Then the
  // empty label, the divider and the list all show together.
  drivesEmptyDivider_->setVisible(noDrives && mountRows_->count() > 0);
  mountRows_->setVisible(mountRows_->count() > 0);
  // Refresh stays disabled while any operation runs.
  drivesRefresh_->setEnabled(model_.activeOperations() <= 0);
}

QWidget* DrivesTab::cacheSection() {
  auto* section = new FormSection(tr("Local cache on this computer"));
  auto* form = new QFormLayout();
  form->setLabelAlignment(Qt::AlignLeft);
  form->setFieldGrowthPolicy(QFormLayout::ExpandingFieldsGrow);

  auto* sizeRow = new QHBoxLayout();
  sizeRow->setSpacing(12);
  cacheSize_ = new QLabel();
  cacheSize_->setObjectName("cache-size");
  sizeRow->addWidget(cacheSize_);
  emptyCache_ = new QPushButton(tr("Empty Cache…"));
  emptyCache_->setObjectName("empty-cache");
  connect(emptyCache_, &QPushButton::clicked, this, &DrivesTab::confirmEmptyCache);
  sizeRow->addWidget(emptyCache_);
  sizeRow->addStretch(1);
  form->addRow(tr("Cache size"), sizeRow);

  auto* limitRow = new QHBoxLayout();
  limitRow->setSpacing(12);
  slider_ = new QSlider(Qt::Horizontal);
  slider_->setObjectName("cache-limit-slider");
  slider_->setAccessibleName(tr("Cache limit"));
  slider_->setRange(kSliderMinimum, kSliderMaximum);
  slider_->setMaximumWidth(220);
  // The shared limit changes once per drag, when it ends; a change by the
  // keyboard, the wheel or a click on the track once it has settled, so
  // a held arrow key writes the settings file once.
  limitSettle_.setSingleShot(true);
  limitSettle_.setInterval(kCacheLimitSettleMs);
  connect(&limitSettle_, &QTimer::timeout, this, [this] {
    // If the user has grabbed the slider again before the delay ends, the release commits instead.
    if (!slider_->isSliderDown()) commitCacheLimit();
  });
  connect(slider_, &QSlider::valueChanged, this, [this](int gigabytes) {
    // The draft and its label follow every change, even during a drag. Only the commit reaches the
    // model.
    setDraftCacheLimit(gigabytes * kGigabyte);
    if (!slider_->isSliderDown()) limitSettle_.start();
  });
  connect(slider_, &QSlider::sliderReleased, this, &DrivesTab::commitCacheLimit);
  limitRow->addWidget(slider_, 1);
  cacheLimit_ = new QLabel();
  cacheLimit_->setObjectName("cache-limit");
  cacheLimit_->setMinimumWidth(48);
  cacheLimit_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  ViewStyle::makeSecondary(cacheLimit_);
  limitRow->addWidget(cacheLimit_);
  form->addRow(tr("Cache limit"), limitRow);

  section->addRow(form);
  section->setFooterText(
      tr("Parts of files opened from your Drives, kept so they open quickly next time. Emptying "
         "it never removes anything you created."));
  // Fills the slider and the label from the current draft. showEvent replaces it with the model's
  // limit.
  setDraftCacheLimit(draftCacheLimit_);
  return section;
}

// Rounds to whole gigabytes with halves away from zero: 7.4e9 becomes 7e9 and 7.5e9 becomes 8e9.
double DrivesTab::roundedCacheLimit(double bytes) {
  return std::round(bytes / kGigabyte) * kGigabyte;
}

void DrivesTab::setDraftCacheLimit(double bytes) {
  draftCacheLimit_ = roundedCacheLimit(bytes);
  // The blocker stops setValue from firing valueChanged, which would call back into this method
  // and restart the settle timer.
  const QSignalBlocker quiet(slider_);
  // QSlider clamps to 5 to 200, while the label shows the draft itself. A 1 GB limit therefore
  // shows the handle at 5 and the label at 1 GB.
  slider_->setValue(static_cast<int>(draftCacheLimit_ / kGigabyte));
  cacheLimit_->setText(
      QString::fromStdString(byteCountText(static_cast<std::int64_t>(draftCacheLimit_))));
}

void DrivesTab::commitCacheLimit() {
  // Stopping the timer means a commit by release or by hiding is not followed by a second one.
  limitSettle_.stop();
  model_.setCacheLimit(static_cast<std::int64_t>(draftCacheLimit_));
  // A limit that could not be stored is not the limit: the slider goes
  // back to the one in effect.
  setDraftCacheLimit(static_cast<double>(model_.cacheLimitBytes()));
}

void DrivesTab::updateCacheTexts() {
  cacheSize_->setText(QString::fromStdString(byteCountText(model_.cacheBytes())));
  // Emptying is disabled while an operation runs or while the measured cache size is zero.
  emptyCache_->setEnabled(model_.activeOperations() <= 0 && model_.cacheBytes() != 0);
}

void DrivesTab::confirmEmptyCache() {
  QMessageBox dialog(QMessageBox::Warning, tr("Empty the local block cache?"),
                     tr("Empty the local block cache?"), QMessageBox::NoButton, this);
  dialog.setInformativeText(
      tr("Files will stream again the next time they are opened. Nothing you created is "
         "affected."));
  QPushButton* empty = dialog.addButton(tr("Empty Cache"), QMessageBox::DestructiveRole);
  dialog.addButton(QMessageBox::Cancel);
  dialog.exec();
  // Cancel, Escape and closing the window all leave clickedButton different from the Empty button,
  // so they all count as no.
  answerEmptyCacheConfirmation(dialog.clickedButton() == empty);
}

void DrivesTab::answerEmptyCacheConfirmation(bool empty) {
  // Only a yes starts emptying; a no does nothing.
  if (empty) model_.start(model_.emptyCache());
}

void DrivesTab::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Each show reloads the limit from the model, then measures the cache once straight away and
  // again on each timer interval.
  setDraftCacheLimit(static_cast<double>(model_.cacheLimitBytes()));
  model_.start(model_.refreshCacheSize());
  cacheTimer_.start();
}

void DrivesTab::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  cacheTimer_.stop();
  // A tab switched away from before the value settled still keeps it.
  if (limitSettle_.isActive()) commitCacheLimit();
}

}  // namespace varnel
