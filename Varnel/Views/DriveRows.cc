/*
 * Builds the widgets for one Drive's entry in the Drives tab from its MountRowState, and works out
 * the detail text and the health title and colour for that state. build() stacks the main row,
 * then the proxies row when state.showsProxies is set, then the alert row when state.alert is set,
 * with a divider before each row it adds. A switch never keeps its own click: it goes back to the
 * state it was built with and starts the model's connect or disconnect task, so what the rows show
 * changes only when they are built again. Problem and upload counts come from scanning the model's
 * lists on each call.
 */
#include "Varnel/Views/DriveRows.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "Varnel/Model/AppModel.h"
#include "Varnel/Views/AlertDisclosures.h"
#include "Varnel/Views/AlertTechnicalDetails.h"
#include "Varnel/Views/DriveIconTile.h"
#include "Varnel/Views/ElidedLabel.h"
#include "Varnel/Views/MountRowListModel.h"
#include "Varnel/Views/SymbolIcon.h"
#include "Varnel/Views/ToggleSwitch.h"
#include "Varnel/Views/ViewStyle.h"

namespace varnel {
namespace {

// Counts every problem whose driveId matches. A Drive with none gives 0, and the callers treat 0
// as "no problems".
std::int64_t problemCount(const AppModel& model, const std::string& driveId) {
  return std::count_if(model.problems().begin(), model.problems().end(),
                       [&](const StorageProblem& p) { return p.driveId == driveId; });
}

std::int64_t uploadCount(const AppModel& model, const std::string& driveId) {
  return std::count_if(model.transfers().begin(), model.transfers().end(),
                       [&](const ActiveTransfer& t) { return t.driveId == driveId; });
}

// Gives each widget a name made of its role and the Drive's id, such as "mount-switch:" followed
// by the id, so a widget's name is unique within one Drive and differs between Drives.
QString objectName(const char* role, const Drive& drive) {
  return QString::fromStdString(std::string(role) + ":" + drive.id);
}

// Every detail caption in these rows goes through here, so they all share the caption font and the
// secondary colour.
QLabel* middleElidedCaption(const std::string& text, QWidget* parent) {
  auto* label = new ElidedLabel(QString::fromStdString(text), parent);
  label->setFont(ViewStyle::caption());
  ViewStyle::makeSecondary(label);
  return label;
}

ToggleSwitch* makeSwitch(const QString& name, const QString& accessible, bool on, bool enabled,
                         QWidget* parent) {
  auto* toggle = new ToggleSwitch(parent);
  toggle->setObjectName(name);
  toggle->setAccessibleName(accessible);
  toggle->setChecked(on);
  toggle->setEnabled(enabled);
  return toggle;
}

QWidget* mainRow(AppModel& model, const MountRowState& state, const Drive& drive, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(11);
  // A Drive counts as mounted only when the state holds a mountedFolder. That value decides the
  // tile's colour, whether the health label appears and what a click on the switch does.
  const bool isMounted = state.mountedFolder.has_value();
  const bool busy = state.busy;
  layout->addWidget(new DriveIconTile("externaldrive.fill",
                                      isMounted ? ViewStyle::blue() : ViewStyle::gray(), row));

  auto* texts = new QHBoxLayout();
  texts->setSpacing(6);
  auto* name = new QLabel(QString::fromStdString(drive.name), row);
  name->setTextFormat(Qt::PlainText);
  name->setObjectName(objectName("name", drive));
  // Baseline alignment keeps the name and the smaller caption on one text line. The caption's
  // stretch of 1 gives it the width the name leaves over.
  texts->addWidget(name, 0, Qt::AlignBaseline);
  QLabel* detail = middleElidedCaption(state.detail, row);
  detail->setObjectName(objectName("detail", drive));
  texts->addWidget(detail, 1, Qt::AlignBaseline);
  layout->addLayout(texts, 1);
  layout->addSpacing(8);

  if (isMounted) {
    auto* health = new QLabel(row);
    health->setObjectName(objectName("health", drive));
    // The dot is part of the label's text, so setTextColor tints it together with the health
    // title.
    health->setText(QString::fromUtf8("● ") + QString::fromStdString(state.health));
    health->setFont(ViewStyle::caption());
    ViewStyle::setTextColor(health, state.healthColor);
    layout->addWidget(health);
  }
  if (busy) {
    auto* progress = new QProgressBar(row);
    progress->setObjectName(objectName("busy", drive));
    // A range of 0 to 0 makes the bar show a busy indicator with no value.
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    progress->setFixedSize(40, 8);
    layout->addWidget(progress);
  }
  ToggleSwitch* toggle =
      makeSwitch(objectName("mount-switch", drive), QString::fromStdString("Mount " + drive.name),
                 isMounted, state.switchEnabled, row);
  // The lambda copies the Drive and the built-time isMounted, so a click acts on the state the row
  // was built from. The model is captured by reference and must outlive the row.
  QObject::connect(toggle, &ToggleSwitch::clicked, row, [&model, drive, isMounted, toggle] {
    // The switch shows the model's state, not the click: the model turns it
    // once the Drive is (un)mounted, and a refusal leaves it as it was.
    toggle->setChecked(isMounted);
    if (isMounted) {
      // Unmounting needs only the Drive's id; mounting is handed the whole Drive.
      model.start(model.disconnect(drive.id));
    } else {
      model.start(model.connect(drive));
    }
  });
  layout->addWidget(toggle);
  return row;
}

QWidget* proxiesRow(AppModel& model, const MountRowState& state, const Drive& drive,
                    QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  // The left margin of 35 is the 24-pixel tile plus the 11-pixel spacing, so the proxies tile sits
  // under the main row's name.
  layout->setContentsMargins(35, 0, 0, 0);
  layout->setSpacing(11);
  const bool isMounted = state.proxiesFolder.has_value();
  layout->addWidget(
      new DriveIconTile("film.stack", isMounted ? ViewStyle::purple() : ViewStyle::gray(), row));
  auto* texts = new QHBoxLayout();
  texts->setSpacing(6);
  texts->addWidget(new QLabel(QObject::tr("Proxies"), row), 0, Qt::AlignBaseline);
  // When mounted, the caption shows the mount root's display path, then "/", then the proxies
  // folder. Otherwise it shows a fixed explanation.
  const std::string detail = isMounted
                                 ? model.mountRootDisplayPath() + "/" + *state.proxiesFolder
                                 : "Small copies of videos to edit with in Premiere or Resolve";
  QLabel* caption = middleElidedCaption(detail, row);
  caption->setObjectName(objectName("proxies-detail", drive));
  texts->addWidget(caption, 1, Qt::AlignBaseline);
  layout->addLayout(texts, 1);
  layout->addSpacing(8);
  ToggleSwitch* toggle = makeSwitch(objectName("proxies-switch", drive),
                                    QString::fromStdString("Mount proxies of " + drive.name),
                                    isMounted, state.proxiesSwitchEnabled, row);
  QObject::connect(toggle, &ToggleSwitch::clicked, row, [&model, drive, isMounted, toggle] {
    toggle->setChecked(isMounted);  // as above: the model's state, not the click
    if (isMounted) {
      model.start(model.disconnectProxies(drive.id));
    } else {
      model.start(model.connectProxies(drive));
    }
  });
  layout->addWidget(toggle);
  return row;
}

QWidget* alertRow(AppModel& model, const MountRowState& state, const Drive& drive,
                  AlertDisclosures& disclosures, QWidget* parent) {
  // Dereferences state.alert without a check: build() calls this only when the alert is set.
  const StorageAlert& alert = *state.alert;
  auto* row = new QWidget(parent);
  row->setObjectName(objectName("drive-alert", drive));
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(11);
  auto* symbol = new QLabel(row);
  symbol->setPixmap(symbolIcon("exclamationmark.triangle.fill").pixmap(16, 16));
  // The 24-pixel column matches the tile width above, so the alert's text lines up with the
  // Drive's name.
  symbol->setFixedWidth(24);
  symbol->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  layout->addWidget(symbol, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  QLabel* title = ViewStyle::wrappingLabel(QString::fromStdString(alert.title), row);
  title->setFont(ViewStyle::semibold(ViewStyle::caption()));
  texts->addWidget(title);
  // An alert with an empty detail shows only its title.
  if (!alert.detail.empty()) {
    QLabel* detail = ViewStyle::wrappingLabel(QString::fromStdString(alert.detail), row);
    detail->setFont(ViewStyle::caption());
    ViewStyle::makeSecondary(detail);
    texts->addWidget(detail);
  }
  if (alert.technical) {
    auto* details = new AlertTechnicalDetails(*alert.technical, row);
    // Whether these Details are open is stored under the alert's identity at this Drive's place.
    // forgetGoneAlerts builds the same identity, so the open state lasts while the alert does.
    disclosures.follow(details, AlertDisclosures::identity(DriveRows::alertPlace(drive.id), alert));
    texts->addWidget(details);
  }
  layout->addLayout(texts, 1);
  // The Dismiss button appears only when the state allows it. It keeps a copy of the id, so a
  // click still names this Drive after the state is gone.
  if (state.alertDismissible) {
    auto* dismiss = new QPushButton(QObject::tr("Dismiss"), row);
    dismiss->setObjectName(objectName("drive-alert-dismiss", drive));
    dismiss->setAccessibleName(QString::fromStdString("Dismiss " + alert.title));
    QObject::connect(dismiss, &QPushButton::clicked, row,
                     [&model, driveId = drive.id] { model.dismissDriveAlert(driveId); });
    layout->addWidget(dismiss, 0, Qt::AlignTop);
  }
  return row;
}

}  // namespace

QWidget* DriveRows::build(AppModel& model, const MountRowState& state,
                          AlertDisclosures& disclosures, QWidget* parent) {
  // Precondition: the state's row holds a Drive. DrivesTab calls this only after it checks
  // state.row.drive().
  const Drive& drive = *state.row.drive();
  auto* rows = new QWidget(parent);
  rows->setObjectName(objectName("drive-rows", drive));
  auto* layout = new QVBoxLayout(rows);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);  // as between a form section's rows
  layout->addWidget(mainRow(model, state, drive, rows));
  if (state.showsProxies) {
    layout->addWidget(ViewStyle::divider(rows));
    layout->addWidget(proxiesRow(model, state, drive, rows));
  }
  if (state.alert) {
    layout->addWidget(ViewStyle::divider(rows));
    layout->addWidget(alertRow(model, state, drive, disclosures, rows));
  }
  return rows;
}

// The "drive:" prefix keeps a Drive's alert place apart from the "action" and "refresh" places
// that DrivesTab uses.
std::string DriveRows::alertPlace(const std::string& driveId) { return "drive:" + driveId; }

// The parts come in a fixed order. For example, a view-only Drive mounted at folder "Work" with 2
// uploads and no problems gives "Read only · " then the root path and "/Work", then " · 2 uploads
// in flight".
std::string DriveRows::driveDetail(const AppModel& model, const Drive& drive) {
  std::vector<std::string> parts;
  if (drive.permission == DrivePermission::view) parts.emplace_back("Read only");
  const auto mounted = model.connectedMounts().find(drive.id);
  if (mounted != model.connectedMounts().end()) {
    parts.push_back(model.mountRootDisplayPath() + "/" + mounted->second);
  }
  if (const std::int64_t uploads = uploadCount(model, drive.id); uploads > 0) {
    const char* state = " in flight";
    // Awaiting a remount is checked before being known off, so a Drive in both states shows the
    // remount wording.
    if (model.driveAwaitsRemount(drive.id)) {
      // The user never turned it off: the host mounts it again.
      state = " waiting until the Drive is mounted again";
    } else if (model.driveKnownOff(drive.id)) {
      state = " waiting until the Drive is turned on";
    }
    parts.push_back(std::to_string(uploads) + (uploads == 1 ? " upload" : " uploads") + state);
  }
  if (const std::int64_t problems = problemCount(model, drive.id); problems > 0) {
    parts.push_back(std::to_string(problems) + (problems == 1 ? " problem" : " problems"));
  }
  std::string text;
  for (const std::string& part : parts) {
    // The separator goes only between parts, so one part has none and no parts give an empty
    // string.
    if (!text.empty()) text.append(" · ");
    text.append(part);
  }
  return text;
}

std::string DriveRows::healthTitle(const AppModel& model, const Drive& drive) {
  // Problems come before being offline. healthColor checks in the same order, so the title and its
  // colour always agree.
  if (problemCount(model, drive.id) > 0) return "Needs you";
  if (model.isOffline()) return "Offline";
  return "Healthy";
}

QColor DriveRows::healthColor(const AppModel& model, const Drive& drive) {
  if (problemCount(model, drive.id) > 0) return ViewStyle::red();
  if (model.isOffline()) return ViewStyle::orange();
  return ViewStyle::green();
}

}  // namespace varnel
