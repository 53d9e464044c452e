/*
 * Builds the tray popup's body from the model and replaces it with a new one whenever a followed
 * model signal fires. scheduleRebuild merges a burst of signals into one rebuild on the next turn
 * of the event loop. rebuild chooses one of three bodies from the setup step: a spinner, a setup
 * shortcut, or the main content. drawnUploads_ and shownUploads_ record what the last rebuild
 * drew, so updateUploads can move progress bars in place and only asks for a rebuild when an
 * upload's name, Drive or in-flight state changed. Clicks go to the model or to the hooks, and
 * those that leave the popup emit dismissRequested.
 */
#include "Varnel/Views/MenuBarContent.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "Shared/Support/Configuration.h"
#include "Varnel/Views/BetaTag.h"
#include "Varnel/Views/MenuActionRow.h"
#include "Varnel/Views/MenuDriveRow.h"
#include "Varnel/Views/StoragePresentation.h"
#include "Varnel/Views/SymbolIcon.h"

namespace varnel {
namespace {

// Started on each show: the cache size is awaited first, then the usage.
ModelTask<> refreshSizes(AppModel& model) {
  co_await model.refreshCacheSize();
  co_await model.refreshUsage();
}

QLabel* symbolLabel(const std::string& symbol, int size, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setPixmap(symbolIcon(symbol).pixmap(size, size));
  label->setAlignment(Qt::AlignCenter);
  return label;
}

// A symbol drawn in one colour, like a tinted template image.
QLabel* tintedSymbol(const std::string& symbol, int size, const QColor& color, QWidget* parent) {
  QPixmap pixmap = symbolIcon(symbol).pixmap(size, size);
  QPixmap tinted(pixmap.size());
  tinted.fill(Qt::transparent);
  QPainter painter(&tinted);
  painter.drawPixmap(0, 0, pixmap);
  // SourceIn keeps the icon's alpha and replaces its colour, so the drawn icon acts as the mask
  // and the fill supplies the colour.
  painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
  // Keep some of the icon's own shading so theme icons stay legible.
  QColor wash = color;
  wash.setAlphaF(0.85F);
  painter.fillRect(tinted.rect(), wash);
  painter.end();
  auto* label = new QLabel(parent);
  label->setPixmap(tinted);
  label->setAlignment(Qt::AlignCenter);
  return label;
}

// Changes only the weight; the family and size of the widget's font stay as they are.
void setWeight(QWidget& widget, QFont::Weight weight) {
  QFont font = widget.font();
  font.setWeight(weight);
  widget.setFont(font);
}

// A bar of the fraction done; the model's 64-bit counts do not fit the
// bar's own range, so it counts in thousandths.
// A share from 0 to 1 on a bar's scale of 1000.
int fractionValue(double fraction) {
  // Clamped first, so out-of-range input gives an empty or a full bar. For example, 0.4567 gives
  // 456 (truncated), 1.2 gives 1000, and -0.1 gives 0.
  return static_cast<int>(std::clamp(fraction, 0.0, 1.0) * 1000);
}

// Text hidden and 6 px high: a thin strip whose 0–1000 range matches the scale of fractionValue.
QProgressBar* fractionBar(double fraction, QWidget* parent) {
  auto* bar = new QProgressBar(parent);
  bar->setRange(0, 1000);
  bar->setValue(fractionValue(fraction));
  bar->setTextVisible(false);
  bar->setFixedHeight(6);
  return bar;
}

// The texts of one setup shortcut. symbol and button are C strings, so every case passes literals
// there, while title and detail may be built, as the Applications detail is.
struct ShortcutTexts {
  const char* symbol;
  std::string title;
  std::string detail;
  const char* button;
};

}  // namespace

MenuBarContent::MenuBarContent(AppModel& model, Hooks hooks, QWidget* parent)
    : QWidget(parent), model_(model), hooks_(std::move(hooks)) {
  // With the width fixed, the adjustSize call after each rebuild can only change the height.
  setFixedWidth(kWidth);
  setAccessibleName(qtText(appDisplayName()));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  // The body has its own layout above the divider and the footer, so rebuild swaps only the body
  // and the footer is built just once.
  bodyLayout_ = new QVBoxLayout;
  bodyLayout_->setSpacing(0);
  layout->addLayout(bodyLayout_);
  layout->addWidget(dividerLine(this));

  auto* footer = new QHBoxLayout;
  footer->setContentsMargins(12, 8, 12, 8);
  footer->setSpacing(6);
  footer->addWidget(captionLabel(qtText(appDisplayName()), true, this, false));
  footer->addWidget(new BetaTag(this));
  footer->addStretch(1);
  layout->addLayout(footer);

  // Whatever the window reads: the setup step, the status, the rows. The
  // status's inputs (the credentials, the extension, the mounts, the refresh
  // alert, the offline flag, the problems and the pending changes among
  // them) all come through statusChanged.
  for (auto signal : {&AppModel::statusChanged, &AppModel::launchCheckedChanged,
                      &AppModel::hasConnectedDriveChanged, &AppModel::drivesLoadedChanged,
                      &AppModel::drivesChanged, &AppModel::storageUsedBytesChanged,
                      &AppModel::storageLimitBytesChanged, &AppModel::activeOperationsChanged,
                      &AppModel::signingInChanged, &AppModel::remountingDriveIdsChanged,
                      &AppModel::remountFailedDriveIdsChanged}) {
    // Each of these signals only schedules a rebuild, so the body is drawn once however many of
    // them fire in one pass.
    connect(&model_, signal, this, &MenuBarContent::scheduleRebuild);
  }
  // The uploads by row: one whose progress alone moved is updated where it
  // is; rows that come, go or move draw the body again.
  QAbstractItemModel* uploads = &model_.transferList();
  connect(uploads, &QAbstractItemModel::rowsInserted, this, &MenuBarContent::scheduleRebuild);
  connect(uploads, &QAbstractItemModel::rowsRemoved, this, &MenuBarContent::scheduleRebuild);
  connect(uploads, &QAbstractItemModel::rowsMoved, this, &MenuBarContent::scheduleRebuild);
  connect(uploads, &QAbstractItemModel::modelReset, this, &MenuBarContent::scheduleRebuild);
  // dataChanged hands its first and last index to updateUploads, which calls scheduleRebuild
  // itself when a row changed more than its progress.
  connect(uploads, &QAbstractItemModel::dataChanged, this, &MenuBarContent::updateUploads);
  // Built once here, so the popup has content before any signal fires.
  rebuild();
}

void MenuBarContent::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Each time the popup is shown, the model is asked to measure the cache size and the usage
  // again.
  model_.start(refreshSizes(model_));
}

void MenuBarContent::scheduleRebuild() {
  // Several properties change in one pass of the model: draw once.
  if (rebuildPending_) return;
  rebuildPending_ = true;
  // A zero-delay timer runs after the current handlers return, so every property the model changed
  // in this pass is read in one rebuild. The flag is cleared before rebuild runs, so a change made
  // during the rebuild queues another one.
  QTimer::singleShot(0, this, [this] {
    rebuildPending_ = false;
    rebuild();
  });
}

void MenuBarContent::updateUploads(const QModelIndex& first, const QModelIndex& last) {
  // A rebuild is already queued and will draw every row afresh, so updating in place would be
  // wasted work.
  if (rebuildPending_) return;
  const TransferListModel& list = model_.transferList();
  for (int row = first.row(); row <= last.row(); ++row) {
    const ActiveTransfer* transfer = list.record(list.index(row));
    // A row for which the list gives no record is skipped.
    if (transfer == nullptr) continue;
    // drawnUploads_ holds every upload the last rebuild drew, including those beyond the three
    // that get widgets; a transfer missing from it, such as one whose Drive was off, forces a
    // rebuild.
    auto drawn = drawnUploads_.find(transfer->id);
    // Another name, Drive or place in the in-flight order: draw again.
    if (drawn == drawnUploads_.end() || drawn->second.name != transfer->name ||
        drawn->second.driveId != transfer->driveId ||
        drawn->second.isInFlight != transfer->isInFlight) {
      scheduleRebuild();
      return;
    }
    // Stored so that the next progress change is compared with the latest values.
    drawn->second = *transfer;
    // Only the first three uploads have widgets; for the others, updating the record is enough.
    if (auto shown = shownUploads_.find(transfer->id); shown != shownUploads_.end()) {
      shown->second.bar->setValue(fractionValue(transfer->sentFraction()));
      shown->second.size->setText(byteCountLabel(transfer->totalBytes));
    }
  }
}

void MenuBarContent::rebuild() {
  // Cleared first, because both maps describe the old body, which is about to go.
  drawnUploads_.clear();
  shownUploads_.clear();
  if (body_ != nullptr) {
    bodyLayout_->removeWidget(body_);
    body_->hide();
    // Removed and hidden at once so it takes no more space; the deletion waits for the event loop.
    body_->deleteLater();
  }
  body_ = new QWidget(this);
  auto* layout = new QVBoxLayout(body_);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  // No step means setup is finished. The loading step gets a spinner and every other step its
  // shortcut; both end with Quit alone, without Settings.
  const std::optional<AppModel::SetupStep> step = model_.setupStep();
  if (step == AppModel::SetupStep::loading) {
    addLoading(*layout);
    layout->addWidget(dividerLine(body_));
    addQuitRow(*layout);
  } else if (step) {
    layout->addWidget(makeSetupShortcut(*step, body_));
    layout->addWidget(dividerLine(body_));
    addQuitRow(*layout);
  } else {
    addMainContent(*layout);
  }
  bodyLayout_->addWidget(body_);
  body_->show();
  // Fits the popup to the new body's height.
  adjustSize();
}

void MenuBarContent::addLoading(QVBoxLayout& layout) {
  auto* holder = new QWidget(body_);
  auto* row = new QHBoxLayout(holder);
  row->setContentsMargins(20, 20, 20, 20);
  row->addWidget(busyIndicator(holder, 64), 0, Qt::AlignCenter);
  layout.addWidget(holder);
}

void MenuBarContent::addQuitRow(QVBoxLayout& layout) {
  auto* holder = new QWidget(body_);
  auto* rows = new QVBoxLayout(holder);
  rows->setContentsMargins(6, 6, 6, 6);
  rows->addWidget(new MenuActionRow(
      "Quit", "power", [this] { quit(); }, holder));
  layout.addWidget(holder);
}

QWidget* MenuBarContent::makeSetupShortcut(AppModel::SetupStep step, QWidget* parent) {
  using Step = AppModel::SetupStep;
  // Starting values, replaced by whichever case below matches the step.
  ShortcutTexts texts{"externaldrive", {}, {}, ""};
  std::function<void()> action;
  switch (step) {
    case Step::moveToApplications:
      texts = {"folder.badge.questionmark", "Move Varnel to Applications",
               appDisplayName() + " only works from an installed folder such as ~/Applications.",
               "Move to Applications"};
      action = [this] { model_.moveToApplications(); };
      break;
    // loading shares the sign-in texts: rebuild shows a spinner for that step, but
    // makeSetupShortcut can still be called for it on its own.
    case Step::loading:
    case Step::signIn:
      texts = {"externaldrive", "Welcome to Varnel", "Sign in to see your Drives.", "Sign In"};
      // While signingIn() is true, a Cancel button is added under this one.
      action = [this] { model_.start(model_.signIn()); };
      break;
    case Step::approveExtension:
      texts = {"puzzlepiece.extension", "Let Varnel mount Drives", model_.extensionApprovalHelp(),
               "Check Again"};
      action = [this] { checkExtensionAgain(); };
      break;
    case Step::chooseDrive:
      texts = {"externaldrive", "Connect a Drive", "Pick the Drive to show in the file manager.",
               "Choose a Drive"};
      // Choosing is done in the main window's Drives tab; openMainWindow also dismisses the popup.
      action = [this] { openMainWindow(Tab::drives); };
      break;
    case Step::noDrives:
      texts = {"externaldrive", "No Drives yet", "Drives shared with you show up here.",
               "Open Varnel on the Web"};
      // Goes through openURL, so a set hook receives the link, and the popup is dismissed either
      // way.
      action = [this] { openURL(QUrl(qtText(AppModel::webAppURL()))); };
      break;
  }
  auto* shortcut = new QWidget(parent);
  shortcut->setObjectName(QStringLiteral("setupShortcut"));
  auto* layout = new QVBoxLayout(shortcut);
  layout->setContentsMargins(16, 18, 16, 14);
  layout->setSpacing(4);
  // Dimmed rather than recoloured: the theme's drawing stays legible.
  auto* icon = symbolLabel(texts.symbol, 26, shortcut);
  auto* dimmed = new QGraphicsOpacityEffect(icon);
  dimmed->setOpacity(0.6);
  icon->setGraphicsEffect(dimmed);
  icon->setContentsMargins(0, 0, 0, 6);
  layout->addWidget(icon);
  auto* title = new QLabel(qtText(texts.title), shortcut);
  title->setAlignment(Qt::AlignCenter);
  title->setWordWrap(true);
  setWeight(*title, QFont::DemiBold);
  layout->addWidget(title);
  auto* detail = captionLabel(qtText(texts.detail), true, shortcut);
  detail->setAlignment(Qt::AlignCenter);
  layout->addWidget(detail);
  layout->addSpacing(10);
  auto* button = new QPushButton(QString::fromUtf8(texts.button), shortcut);
  button->setDefault(true);
  button->setAccessibleName(button->text());
  // Disabled while any model operation is active; the rebuild that follows activeOperationsChanged
  // draws it enabled again once the count drops below 1.
  button->setEnabled(model_.activeOperations() < 1);
  // The action chosen in the switch is moved into the connection, so each shortcut widget keeps
  // its own.
  connect(button, &QPushButton::clicked, this, std::move(action));
  layout->addWidget(button, 0, Qt::AlignCenter);
  // Cancel appears only while signing in, and for both sign-in steps, since they show the same
  // texts.
  if ((step == Step::signIn || step == Step::loading) && model_.signingIn()) {
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), shortcut);
    cancel->setObjectName(QStringLiteral("cancelSignIn"));
    cancel->setAccessibleName(cancel->text());
    connect(cancel, &QPushButton::clicked, this, [this] { model_.cancelSignIn(); });
    layout->addWidget(cancel, 0, Qt::AlignCenter);
  }
  return shortcut;
}

bool MenuBarContent::showsStatusHeader(AppModel::StatusKind kind) {
  using Kind = AppModel::StatusKind;
  // Uploading, no Drive connected and healthy get no header and leave the rows to speak; every
  // other kind gets one.
  return kind != Kind::uploading && kind != Kind::noDrivesConnected && kind != Kind::healthy;
}

QWidget* MenuBarContent::makeStatusHeader(AppModel::StatusKind kind, const std::string& title,
                                          const std::string& detail, QWidget* parent) {
  auto* header = new QWidget(parent);
  header->setObjectName(QStringLiteral("statusHeader"));
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(12, 12, 12, 12);
  row->setSpacing(11);
  // Tinted with the colour of the kind, taken from this widget's palette so it follows the theme.
  row->addWidget(
      tintedSymbol(statusSymbolName(kind), 22, statusSymbolColor(kind, palette()), header), 0,
      Qt::AlignVCenter);
  auto* lines = new QVBoxLayout;
  lines->setSpacing(2);
  auto* headline = new QLabel(qtText(title), header);
  headline->setObjectName(QStringLiteral("statusTitle"));
  // Plain text, so a '<' in a model string is shown as it is rather than read as markup.
  headline->setTextFormat(Qt::PlainText);
  headline->setWordWrap(true);
  setWeight(*headline, QFont::DemiBold);
  lines->addWidget(headline);
  auto* line = captionLabel(qtText(detail), true, header);
  line->setObjectName(QStringLiteral("statusDetail"));
  line->setTextFormat(Qt::PlainText);
  lines->addWidget(line);
  if (kind == AppModel::StatusKind::needsApproval) {
    // No settings pane to open here: the user fixes what is missing and
    // asks for the check again.
    auto* check = linkButton(QStringLiteral("Check Again"), header);
    connect(check, &QPushButton::clicked, this, [this] { checkExtensionAgain(); });
    lines->addSpacing(2);
    lines->addWidget(check);
  }
  // Stretch 1: the text column takes whatever width the icon leaves.
  row->addLayout(lines, 1);
  return header;
}

void MenuBarContent::addMainContent(QVBoxLayout& layout) {
  const AppModel::StatusKind kind = model_.statusKind();
  // Kept so addDrives knows whether a divider must separate the Drives from the header above them.
  const bool header = showsStatusHeader(kind);
  if (header) {
    layout.addWidget(makeStatusHeader(kind, model_.statusTitle(), model_.statusDetail(), body_));
  }
  // Without credentials, only the header (if the kind has one) and the action rows appear.
  if (model_.hasCredentials()) {
    if (!model_.drives().empty()) addDrives(layout, header);
    // Only a Drive's own daemon sends its uploads: those of a Drive that
    // is off wait for it (its row and Activity say so) and are not under
    // way.
    std::vector<ActiveTransfer> uploads;
    for (const ActiveTransfer& transfer : model_.transfers()) {
      if (!model_.driveKnownOff(transfer.driveId)) uploads.push_back(transfer);
    }
    if (!uploads.empty()) addUploads(layout, uploads);
    // storageUsedBytes is optional: when the usage is unknown, no usage block is drawn.
    if (model_.storageUsedBytes()) addUsage(layout);
    if (!model_.problems().empty()) addProblems(layout);
  }
  // Settings and Quit close the main content after a divider, whatever else was drawn.
  layout.addWidget(dividerLine(body_));
  auto* holder = new QWidget(body_);
  auto* rows = new QVBoxLayout(holder);
  rows->setContentsMargins(6, 6, 6, 6);
  rows->setSpacing(0);
  rows->addWidget(new MenuActionRow(
      "Settings", "gearshape", [this] { openMainWindow(Tab::settings); }, holder));
  rows->addWidget(new MenuActionRow(
      "Quit", "power", [this] { quit(); }, holder));
  layout.addWidget(holder);
}

std::optional<QColor> MenuBarContent::health(const Drive& drive) const {
  // A Drive that is not mounted gets no dot. A mounted one is red if any problem names it,
  // otherwise orange while offline, otherwise green, so problems outrank being offline.
  if (!model_.connectedMounts().contains(drive.id)) return std::nullopt;
  const auto& problems = model_.problems();
  if (std::any_of(problems.begin(), problems.end(),
                  [&](const StorageProblem& problem) { return problem.driveId == drive.id; })) {
    return redColor();
  }
  if (model_.isOffline()) return orangeColor();
  return greenColor();
}

void MenuBarContent::addDrives(QVBoxLayout& layout, bool afterHeader) {
  // When there is no header above, the Drives open the body and need no divider.
  if (afterHeader) layout.addWidget(dividerLine(body_));
  auto* holder = new QWidget(body_);
  holder->setObjectName(QStringLiteral("driveList"));
  auto* rows = new QVBoxLayout(holder);
  rows->setContentsMargins(6, 6, 6, 6);
  rows->setSpacing(0);
  for (const Drive& drive : model_.drives()) {
    // mountName holds the mounted name when connectedMounts has the Drive, and stays empty
    // otherwise.
    const auto mounted = model_.connectedMounts().find(drive.id);
    std::optional<std::string> mountName;
    if (mounted != model_.connectedMounts().end()) mountName = mounted->second;
    // Mounted or not is decided again when the row is clicked.
    auto action = [this, id = drive.id] {
      if (model_.connectedMounts().contains(id)) {
        model_.openDriveFolder(id);
        // Only the folder branch dismisses here; in the other branch, openMainWindow dismisses on
        // its own.
        emit dismissRequested();
      } else {
        openMainWindow(Tab::drives);
      }
    };
    rows->addWidget(new MenuDriveRow(drive, mountName, model_.mountRootDisplayPath(), health(drive),
                                     action, holder));
  }
  layout.addWidget(holder);
}

void MenuBarContent::addUploads(QVBoxLayout& layout, const std::vector<ActiveTransfer>& uploads) {
  layout.addWidget(dividerLine(body_));
  auto* holder = new QWidget(body_);
  holder->setObjectName(QStringLiteral("uploads"));
  auto* stack = new QVBoxLayout(holder);
  stack->setContentsMargins(12, 12, 12, 12);
  stack->setSpacing(9);
  // The ones in flight first: three queued files ahead of a moving one
  // would show three empty bars while the upload runs.
  const std::vector<ActiveTransfer> transfers = ActiveTransfer::movingFirst(uploads);
  // Every upload is recorded, although at most three get widgets, so updateUploads can tell a
  // progress change from a new or moved row for all of them.
  for (const ActiveTransfer& transfer : transfers) drawnUploads_.emplace(transfer.id, transfer);
  auto* heading = new QHBoxLayout;
  // The count covers the uploads passed in, those of Drives that are on, while the pending figure
  // is the model's own count, so the two may differ.
  auto* count = captionLabel(
      qtText("Uploading " + countedNoun(static_cast<std::int64_t>(transfers.size()), "file")),
      false, holder, false);
  setWeight(*count, QFont::DemiBold);
  heading->addWidget(count);
  heading->addStretch(1);
  heading->addWidget(captionLabel(
      qtText(std::to_string(model_.pendingOperationCount()) + " pending"), true, holder, false));
  stack->addLayout(heading);
  // At most three rows: with five uploads, three bars are drawn while the heading still counts
  // five.
  const std::size_t shown = std::min<std::size_t>(transfers.size(), 3);
  for (std::size_t i = 0; i < shown; ++i) {
    const ActiveTransfer& transfer = transfers[i];
    auto* block = new QVBoxLayout;
    block->setSpacing(4);
    auto* line = new QHBoxLayout;
    line->setSpacing(8);
    auto* name = new QLabel(holder);
    name->setTextFormat(Qt::PlainText);
    // Shortened in the middle to 200 px once, when built; the tool tip keeps the full name.
    name->setText(name->fontMetrics().elidedText(qtText(transfer.name), Qt::ElideMiddle, 200));
    name->setToolTip(qtText(transfer.name));
    line->addWidget(name, 1);
    line->addSpacing(4);
    QLabel* size = captionLabel(byteCountLabel(transfer.totalBytes), true, holder, false);
    line->addWidget(size);
    block->addLayout(line);
    auto* bar = fractionBar(transfer.sentFraction(), holder);
    // Recorded so updateUploads can reach this bar and size label without a rebuild.
    shownUploads_[transfer.id] = ShownUpload{bar, size};
    bar->setAccessibleName(qtText(transfer.name));
    // A queued upload shows a faded bar. A change of isInFlight makes updateUploads rebuild, so
    // the fade follows it.
    if (!transfer.isInFlight) {
      auto* faded = new QGraphicsOpacityEffect(bar);
      faded->setOpacity(0.35);
      bar->setGraphicsEffect(faded);
    }
    block->addWidget(bar);
    stack->addLayout(block);
  }
  layout.addWidget(holder);
}

void MenuBarContent::addUsage(QVBoxLayout& layout) {
  layout.addWidget(dividerLine(body_));
  auto* holder = new QWidget(body_);
  holder->setObjectName(QStringLiteral("storageUsage"));
  auto* stack = new QVBoxLayout(holder);
  stack->setContentsMargins(12, 12, 12, 8);
  stack->setSpacing(5);
  // With no limit known, the holder keeps only its margins.
  if (model_.storageLimitBytes()) {
    // used has a value here, because addMainContent calls addUsage only when storageUsedBytes is
    // set.
    const std::int64_t used = *model_.storageUsedBytes();
    const std::int64_t limit = *model_.storageLimitBytes();
    auto* line = new QHBoxLayout;
    line->addWidget(captionLabel(QStringLiteral("Storage used"), false, holder, false));
    line->addStretch(1);
    line->addWidget(
        captionLabel(byteCountLabel(used) + " of " + byteCountLabel(limit), true, holder, false));
    stack->addLayout(line);
    // A zero limit draws no bar, since it would be the divisor. used is capped at the limit, so 12
    // GB used of 10 GB gives 1.0, a full bar.
    if (limit >= 1) {
      auto* bar = fractionBar(
          static_cast<double>(std::min(used, limit)) / static_cast<double>(limit), holder);
      bar->setAccessibleName(QStringLiteral("Storage used"));
      stack->addWidget(bar);
    }
    // Also true for a zero limit, where any usage at all counts as full.
    if (used >= limit) {
      stack->addWidget(
          captionLabel(QStringLiteral("No upload capacity. Upgrade to upload."), true, holder));
    }
  }
  layout.addWidget(holder);
}

void MenuBarContent::addProblems(QVBoxLayout& layout) {
  layout.addWidget(dividerLine(body_));
  auto* holder = new QWidget(body_);
  holder->setObjectName(QStringLiteral("problems"));
  holder->setAutoFillBackground(true);
  QPalette palette = holder->palette();
  QColor wash = redColor();
  wash.setAlphaF(0.08F);
  // Blended over the window colour so the row stays opaque.
  const QColor window = palette.color(QPalette::Window);
  // Each channel is 92% window and 8% wash: for a white window and a wash of (1, 0, 0), red stays
  // 1.0 while green and blue become 0.92, a faint pink.
  palette.setColor(QPalette::Window,
                   QColor::fromRgbF(window.redF() * 0.92F + wash.redF() * 0.08F,
                                    window.greenF() * 0.92F + wash.greenF() * 0.08F,
                                    window.blueF() * 0.92F + wash.blueF() * 0.08F));
  holder->setPalette(palette);
  auto* row = new QHBoxLayout(holder);
  row->setContentsMargins(12, 10, 12, 10);
  row->setSpacing(8);
  row->addWidget(tintedSymbol("exclamationmark.circle.fill", 16, redColor(), holder));
  // Counts every problem, without grouping them by Drive.
  const auto count = static_cast<std::int64_t>(model_.problems().size());
  row->addWidget(
      captionLabel(qtText(countedNoun(count, "item") + " need you"), false, holder, false));
  row->addStretch(1);
  auto* review = linkButton(QStringLiteral("Review"), holder);
  // Review leads to the Activity tab.
  connect(review, &QPushButton::clicked, this, [this] { openMainWindow(Tab::activity); });
  row->addWidget(review);
  layout.addWidget(holder);
}

void MenuBarContent::openMainWindow(Tab tab) {
  // The hook may be unset; the popup is dismissed either way.
  if (hooks_.openMainWindow) hooks_.openMainWindow(tab);
  emit dismissRequested();
}

void MenuBarContent::openURL(const QUrl& url) {
  if (hooks_.openURL) {
    hooks_.openURL(url);
  } else {
    // With no hook, the desktop's default handler opens the link.
    QDesktopServices::openUrl(url);
  }
  emit dismissRequested();
}

void MenuBarContent::quit() {
  // Dismissed first, so the popup is hidden before the quit begins.
  emit dismissRequested();
  if (hooks_.quit) {
    hooks_.quit();
  } else {
    QCoreApplication::quit();
  }
}

// Starts the model's extension refresh as a task; the new state appears when a followed signal
// rebuilds the body.
void MenuBarContent::checkExtensionAgain() { model_.start(model_.refreshExtension()); }

}  // namespace varnel
