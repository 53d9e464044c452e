/*
 * Builds the Activity tab over an ActivityFeedModel that the tab owns. From top to bottom it has a
 * segmented filter with a problem badge, an offline banner, a scrolling ModelRowList with one row
 * widget per feed row, the model's action alert, and a footer with the export button. The banner
 * and the alert are LiveSections that rebuild when the AppModel signals they follow. setFilter
 * keeps the checked segment and the feed's filter together. The badge counts the model's problem
 * list and moves whenever the picker is resized, and the feed follows the clock only between
 * showEvent and hideEvent.
 */
#include "Varnel/Views/ActivityTab.h"

#include <QButtonGroup>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "Varnel/Model/AppModel.h"
#include "Varnel/Views/AlertRow.h"
#include "Varnel/Views/ElidedLabel.h"
#include "Varnel/Views/LiveSection.h"
#include "Varnel/Views/ModelRowList.h"
#include "Varnel/Views/SymbolIcon.h"
#include "Varnel/Views/ViewStyle.h"

namespace varnel {
namespace {

// The "All" segment's id; the categories use their own values.
constexpr int kAll = 100;

// The caption-sized push button shared by the footer's export and each row's actions; the caller
// names it, so a row's buttons are told apart by name within their row.
QPushButton* smallButton(const QString& title, const QString& name, QWidget* parent) {
  auto* button = new QPushButton(title, parent);
  button->setObjectName(name);
  button->setFont(ViewStyle::caption());
  return button;
}

}  // namespace

// Only the scroll area gets a stretch factor (1), so the header, banner, alert and footer keep
// their own heights and the list takes the rest.
ActivityTab::ActivityTab(AppModel& model, QWidget* parent)
    : QWidget(parent), model_(model), feed_(new ActivityFeedModel(model, this)) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  // 1. The filter, with the problem badge over its trailing corner.
  auto* header = new QWidget(this);
  auto* headerRow = new QHBoxLayout(header);
  headerRow->setContentsMargins(12, 8, 12, 8);
  // Equal stretches on both sides of the picker keep it centred in the header.
  headerRow->addStretch(1);
  auto* picker = new QWidget(header);
  picker->setAccessibleName(tr("Filter"));
  auto* segments = new QHBoxLayout(picker);
  // The 6 top and 8 trailing margins keep the segments clear of the picker's top trailing corner,
  // where updateBadge places the badge.
  segments->setContentsMargins(0, 6, 8, 0);
  segments->setSpacing(0);
  // A QButtonGroup is exclusive by default, so checking one segment unchecks the one before.
  segments_ = new QButtonGroup(this);
  auto addSegment = [&](const QString& title, int id) {
    auto* button = new QToolButton(picker);
    button->setText(title);
    button->setObjectName("filter-" + title);
    button->setCheckable(true);
    button->setMinimumWidth(72);
    segments_->addButton(button, id);
    segments->addWidget(button);
  };
  // kAll must stay apart from every category's int value; otherwise button(kAll) and the idClicked
  // mapping would land on a category.
  addSegment(tr("All"), kAll);
  for (ActivityItem::Category category : ActivityItem::allCategories()) {
    addSegment(QString::fromStdString(ActivityItem::rawValue(category)),
               static_cast<int>(category));
  }
  segments_->button(kAll)->setChecked(true);
  // idClicked fires only on a user's click, not on setChecked, so setFilter checking the button
  // itself does not come back here.
  connect(segments_, &QButtonGroup::idClicked, this, [this](int id) {
    setFilter(id == kAll ? std::nullopt : std::optional(static_cast<ActivityItem::Category>(id)));
  });
  headerRow->addWidget(picker);
  headerRow->addStretch(1);
  // The badge is a child of the picker but in no layout, so it floats over the segments and only
  // updateBadge positions it.
  badge_ = new QLabel(picker);
  badge_->setObjectName("problem-badge");
  badge_->setFont(ViewStyle::caption2());
  badge_->setAlignment(Qt::AlignCenter);
  badge_->setStyleSheet(
      "QLabel { color: white; background: #e03b30; border-radius: 7px; padding: 0px 5px; }");
  outer->addWidget(header);
  outer->addWidget(ViewStyle::divider(this));

  // 2. The offline banner and its divider.
  auto* banner = new LiveSection(
      [this](QWidget* content, QVBoxLayout* layout) { buildBanner(content, layout); }, this);
  // The banner rebuilds on either signal because its caption counts the active uploads.
  banner->follow(&model_, &AppModel::isOfflineChanged);
  banner->follow(&model_, &AppModel::activeUploadCountChanged);
  outer->addWidget(banner);

  // 3. The list.
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  // buildList sets heading_, rows_, emptyGap_ and empty_, which updateListChrome needs from here
  // on.
  scroll->setWidget(buildList());
  outer->addWidget(scroll, 1);

  // 4. What an action started here could not do (the export, a restore),
  // next to the button that started it.
  auto* alert = new LiveSection(
      [this](QWidget* content, QVBoxLayout* layout) { buildAlert(content, layout); }, this);
  alert->follow(&model_, &AppModel::actionAlertChanged);
  outer->addWidget(alert);

  // 5. The footer, under its divider.
  outer->addWidget(ViewStyle::divider(this));
  auto* footer = new QWidget(this);
  auto* footerRow = new QHBoxLayout(footer);
  footerRow->setContentsMargins(12, 8, 12, 8);
  footerRow->addStretch(1);
  QPushButton* exportButton = smallButton(tr("Export diagnostics…"), "export-diagnostics", footer);
  connect(exportButton, &QPushButton::clicked, this,
          [this] { model_.start(model_.exportDiagnostics()); });
  footerRow->addWidget(exportButton);
  outer->addWidget(footer);

  // The badge counts the rows of the problem list; a change within a row
  // leaves the count as it is.
  QAbstractItemModel* problems = &model_.problemList();
  connect(problems, &QAbstractItemModel::rowsInserted, this, &ActivityTab::updateBadge);
  connect(problems, &QAbstractItemModel::rowsRemoved, this, &ActivityTab::updateBadge);
  connect(problems, &QAbstractItemModel::modelReset, this, &ActivityTab::updateBadge);
  // The badge sits at the picker's corner wherever layout puts it.
  picker->installEventFilter(this);
  // Sets the first count before any signal from the problem list arrives.
  updateBadge();
}

void ActivityTab::setFilter(std::optional<ActivityItem::Category> filter) {
  // A null filter maps to the All segment; for example, Category::problems checks the button whose
  // id is that category's int value.
  segments_->button(filter ? static_cast<int>(*filter) : kAll)->setChecked(true);
  feed_->setFilter(filter);
}

std::vector<ActivityItem> ActivityTab::items() const {
  std::vector<ActivityItem> shown;
  // Copies each row's item in the feed's current order, so the result holds no reference into the
  // feed.
  for (const ActivityFeedRow& row : feed_->rows()) shown.push_back(row.item);
  return shown;
}

bool ActivityTab::eventFilter(QObject* watched, QEvent* event) {
  // Only a resize of the picker moves the badge; every event still goes on to the base filter, so
  // none is swallowed.
  if (event->type() == QEvent::Resize && watched == badge_->parentWidget()) updateBadge();
  return QWidget::eventFilter(watched, event);
}

void ActivityTab::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Clock updates start after the base handler, and hideEvent stops them again, so a hidden tab
  // redraws no times.
  feed_->setFollowsClock(true);
}

void ActivityTab::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  feed_->setFollowsClock(false);
}

void ActivityTab::updateBadge() {
  const int count = model_.problemList().rowCount();
  // At zero the badge is hidden but still gets its text and position, so it is ready when it shows
  // again.
  badge_->setVisible(count > 0);
  badge_->setText(QString::number(count));
  // adjustSize comes before the move so the new text's width is used: with a picker 300 wide and a
  // badge 20 wide, x is 280, and a wider count grows it leftward.
  badge_->adjustSize();
  // Over the picker's top trailing corner.
  QWidget* picker = badge_->parentWidget();
  badge_->move(picker->width() - badge_->width(), 0);
  badge_->raise();
}

void ActivityTab::buildBanner(QWidget* content, QVBoxLayout* layout) {
  // While online nothing is added, not even the divider, so the section takes no space.
  if (!model_.isOffline()) return;
  auto* banner = new QWidget(content);
  banner->setObjectName("offline-banner");
  banner->setAutoFillBackground(true);
  QPalette palette = banner->palette();
  QColor tint = ViewStyle::orange();
  // Eight percent orange over the window colour gives a faint tint behind the text.
  tint.setAlphaF(0.08f);
  palette.setColor(QPalette::Window, tint);
  banner->setPalette(palette);
  auto* row = new QHBoxLayout(banner);
  row->setContentsMargins(16, 8, 16, 8);
  row->setSpacing(10);
  auto* symbol = new QLabel(banner);
  symbol->setPixmap(symbolIcon("wifi.slash").pixmap(16, 16));
  symbol->setFixedWidth(18);
  row->addWidget(symbol);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(1);
  texts->addWidget(new QLabel(tr("Offline"), banner));
  const std::int64_t uploads = model_.activeUploadCount();
  // For example, 1 gives "1 upload will resume…", 3 gives "3 uploads will resume…", and 0 gives
  // the general line about changes.
  const std::string line = uploads != 0
                               ? std::to_string(uploads) + (uploads == 1 ? " upload" : " uploads") +
                                     " will resume when the connection returns."
                               : "Changes will be sent when the connection returns.";
  auto* caption = new QLabel(QString::fromStdString(line), banner);
  caption->setObjectName("offline-detail");
  caption->setFont(ViewStyle::caption());
  ViewStyle::makeSecondary(caption);
  texts->addWidget(caption);
  row->addLayout(texts, 1);
  layout->addWidget(banner);
  layout->addWidget(ViewStyle::divider(content));
}

void ActivityTab::buildAlert(QWidget* content, QVBoxLayout* layout) {
  // The divider is added only together with the alert, so without one the section is empty.
  if (!model_.actionAlert()) return;
  layout->addWidget(ViewStyle::divider(content));
  auto* box = new QWidget(content);
  auto* boxLayout = new QVBoxLayout(box);
  boxLayout->setContentsMargins(16, 10, 16, 10);
  // AlertRow reads the alert only while it is built, so the reference to the model's alert does
  // not have to outlive this call.
  boxLayout->addWidget(new AlertRow(model_, *model_.actionAlert(), box));
  layout->addWidget(box);
}

QWidget* ActivityTab::buildList() {
  // Made without a parent: the scroll area's setWidget takes ownership of it.
  auto* list = new QWidget();
  auto* layout = new QVBoxLayout(list);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  heading_ = new QLabel(tr("Needs you"), list);
  heading_->setObjectName("needs-you");
  heading_->setFont(ViewStyle::semibold(ViewStyle::caption()));
  ViewStyle::makeSecondary(heading_);
  heading_->setContentsMargins(16, 10, 16, 4);
  layout->addWidget(heading_);
  rows_ = new ModelRowList(
      *feed_,
      [this](int at, QWidget* parent) {
        // The row factory turns a row index into the feed row at that index and builds its widget.
        return row(feed_->rows()[static_cast<std::size_t>(at)], parent);
      },
      0, list);
  // The problems stand apart from the rest.
  rows_->setGapBefore([this](int at) { return at == feed_->problemRowCount(); });
  layout->addWidget(rows_);
  // A divider shown only between the problems and the empty text when nothing else is listed.
  emptyGap_ = new QWidget(list);
  auto* gap = new QVBoxLayout(emptyGap_);
  gap->setContentsMargins(0, 6, 0, 6);
  gap->addWidget(ViewStyle::divider(emptyGap_));
  layout->addWidget(emptyGap_);
  empty_ = new QLabel(tr("Nothing has happened yet."), list);
  empty_->setObjectName("activity-empty");
  ViewStyle::makeSecondary(empty_);
  empty_->setMargin(16);
  layout->addWidget(empty_);
  layout->addStretch(1);
  // Every change to the rows rechecks the heading, the gap and the empty text.
  connect(rows_, &ModelRowList::rowsChanged, this, &ActivityTab::updateListChrome);
  updateListChrome();
  return list;
}

void ActivityTab::updateListChrome() {
  const int problems = feed_->problemRowCount();
  // For example, with 2 problems out of 2 rows the heading, gap and empty text all show; with 0 of
  // 0 only the empty text shows; with 2 of 5 only the heading shows.
  const bool othersEmpty = feed_->rowCount() == problems;
  heading_->setVisible(problems > 0);
  emptyGap_->setVisible(problems > 0 && othersEmpty);
  empty_->setVisible(othersEmpty);
}

QWidget* ActivityTab::row(const ActivityFeedRow& feedRow, QWidget* parent) {
  const ActivityItem& item = feedRow.item;
  auto* row = new QWidget(parent);
  // The row is named by the item's id, so each row widget can be found by its item.
  row->setObjectName(QString::fromStdString(item.id));
  // No minimum height of its own: one below what the layout needs would
  // let the scroll area squeeze every row to it once the list is longer
  // than the window.
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(16, 7, 16, 7);
  layout->setSpacing(10);
  const bool problem = item.category == ActivityItem::Category::problems;

  // A running item shows a progress bar in place of its symbol, at the same 18-pixel width.
  if (item.progress) {
    auto* progress = new QProgressBar(row);
    progress->setObjectName("progress");
    progress->setRange(0, 1000);
    // The progress is a fraction scaled to the 0–1000 range; 0.4257 becomes 425, because the cast
    // truncates.
    progress->setValue(static_cast<int>(*item.progress * 1000));
    progress->setTextVisible(false);
    progress->setFixedSize(18, 6);
    layout->addWidget(progress);
  } else {
    auto* symbol = new QLabel(row);
    symbol->setObjectName("symbol");
    symbol->setProperty("symbol", QString::fromStdString(item.symbol));
    symbol->setPixmap(symbolIcon(item.symbol).pixmap(16, 16));
    symbol->setFixedWidth(18);
    layout->addWidget(symbol);
  }

  const QString title = QString::fromStdString(item.title);
  const QString detail = QString::fromStdString(item.detail);
  // Problem rows wrap both lines in full, while other rows keep one line with the title elided and
  // the detail at its natural width on the same baseline.
  if (problem) {
    auto* texts = new QVBoxLayout();
    texts->setSpacing(1);
    QLabel* titleLabel = ViewStyle::wrappingLabel(title, row);
    titleLabel->setObjectName("title");
    texts->addWidget(titleLabel);
    QLabel* detailLabel = ViewStyle::wrappingLabel(detail, row);
    detailLabel->setObjectName("detail");
    detailLabel->setFont(ViewStyle::caption());
    ViewStyle::makeSecondary(detailLabel);
    texts->addWidget(detailLabel);
    layout->addLayout(texts, 1);
  } else {
    auto* texts = new QHBoxLayout();
    texts->setSpacing(6);
    auto* titleLabel = new ElidedLabel(title, row);
    titleLabel->setObjectName("title");
    texts->addWidget(titleLabel, 1, Qt::AlignBaseline);
    auto* detailLabel = new QLabel(detail, row);
    detailLabel->setObjectName("detail");
    // Plain text keeps the detail from being read as rich text.
    detailLabel->setTextFormat(Qt::PlainText);
    detailLabel->setFont(ViewStyle::caption());
    ViewStyle::makeSecondary(detailLabel);
    texts->addWidget(detailLabel, 0, Qt::AlignBaseline);
    layout->addLayout(texts, 1);
  }
  layout->addSpacing(8);

  // Each button's lambda captures its id or node by value, because feedRow refers into the feed's
  // rows, which can change before the click.
  if (feedRow.retryOperationId) {
    QPushButton* retry = smallButton(tr("Try Again"), "try-again", row);
    retry->setEnabled(feedRow.retryEnabled);
    const std::string operationId = *feedRow.retryOperationId;
    connect(retry, &QPushButton::clicked, this,
            [this, operationId] { model_.start(model_.retryPausedUpload(operationId)); });
    layout->addWidget(retry);
  }
  if (item.unsentFileName) {
    QPushButton* reveal = smallButton(tr("Show in Folder"), "show-in-folder", row);
    const std::string name = *item.unsentFileName;
    connect(reveal, &QPushButton::clicked, this, [this, name] { model_.revealUnsentChange(name); });
    layout->addWidget(reveal);
  }
  if (item.restorable) {
    QPushButton* restore = smallButton(tr("Restore"), "restore", row);
    restore->setEnabled(feedRow.restoreEnabled);
    const StorageNode node = *item.restorable;
    connect(restore, &QPushButton::clicked, this,
            [this, node] { model_.start(model_.restore(node)); });
    layout->addWidget(restore);
  }

  // The time is the last widget, so it stays at the trailing edge after any buttons.
  auto* time = new QLabel(QString::fromStdString(feedRow.timeText), row);
  time->setObjectName("time");
  time->setFont(ViewStyle::caption2());
  ViewStyle::makeTertiary(time);
  layout->addWidget(time);
  return row;
}

}  // namespace varnel
