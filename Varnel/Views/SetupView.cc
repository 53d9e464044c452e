/*
 * Shows one setup stage at a time, chosen by step_, in the middle of the window. Any change
 * signalled by the model is coalesced through a zero-delay timer into one rebuild(). Each rebuild
 * throws away the whole content widget and composes a new one. It holds the stage block, which is
 * built from shared icon, title, body and primary-button helpers, then the current alert, the
 * signed-in row and the step dots. Buttons call AppModel operations, mostly through
 * model_.start(...), and are disabled while activeOperations() is above zero. Options can supply
 * the program path, extension check, mount helper, folder opener and URL opener; when one is
 * empty, the real process or desktop is used.
 */
#include "Varnel/Views/SetupView.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <set>

#include "Shared/Support/Configuration.h"
#include "Varnel/Model/ExtensionApprovalHelp.h"
#include "Varnel/Model/MountTools.h"
#include "Varnel/Views/AlertTechnicalDetails.h"
#include "Varnel/Views/BetaTag.h"
#include "Varnel/Views/DriveIconTile.h"
#include "Varnel/Views/SetupStepIndicator.h"
#include "Varnel/Views/StoragePresentation.h"
#include "Varnel/Views/SymbolIcon.h"
#include "Varnel/Views/ViewStyle.h"

namespace varnel {
namespace {

// Shared width of body texts, captions, alert and other-copies blocks, so the stacked texts line
// up.
constexpr int kBodyWidth = 380;
// The drive alert text inside each row uses this minus 28, the row's left and right margins of 14.
constexpr int kDriveListWidth = 420;

bool contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

// rfind starting at position 0 can only match at index 0, so this is a prefix test that never
// scans the rest of the text.
bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// A wrapped text of a fixed width, as tall as its lines need: the centring
// layouts here size by the label's hint, which guesses its own width.
QLabel* fitWrapped(QLabel* label, int width) {
  label->setWordWrap(true);
  label->setFixedWidth(width);
  // Reserves the height the wrapped lines need at exactly this width, instead of the height for
  // the width the hint would have guessed.
  label->setMinimumHeight(label->heightForWidth(width));
  return label;
}

QLabel* stepIcon(const std::string& symbol, QWidget* parent) {
  auto* icon = new QLabel(parent);
  // Asks for a 44-pixel glyph; a smaller one is scaled up below so every stage icon has the same
  // size.
  QPixmap glyph = symbolIcon(symbol).pixmap(44, 44);
  // Some themes offer only smaller sizes.
  if (glyph.width() < 44)
    glyph = glyph.scaled(44, 44, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  // The faded copy keeps the glyph's device pixel ratio, so a high-density glyph is not drawn at
  // double size.
  QPixmap faded(glyph.size());
  faded.setDevicePixelRatio(glyph.devicePixelRatio());
  faded.fill(Qt::transparent);
  QPainter painter(&faded);
  // Draws the glyph at 60% opacity onto the transparent pixmap, which dims the icon without
  // touching its colours.
  painter.setOpacity(0.6);
  painter.drawPixmap(0, 0, glyph);
  painter.end();
  icon->setPixmap(faded);
  icon->setAlignment(Qt::AlignCenter);
  // The 16-pixel bottom margin separates the icon from the title below it.
  icon->setContentsMargins(0, 0, 0, 16);
  return icon;
}

QLabel* stepTitle(const QString& text, QWidget* parent) {
  auto* title = new QLabel(text, parent);
  title->setObjectName(QStringLiteral("stepTitle"));
  title->setTextFormat(Qt::PlainText);
  QFont font = title->font();
  // The title is 1.6 times the label's default point size, and bold.
  font.setPointSizeF(font.pointSizeF() * 1.6);
  font.setWeight(QFont::Bold);
  title->setFont(font);
  title->setAlignment(Qt::AlignCenter);
  title->setContentsMargins(0, 0, 0, 6);
  return title;
}

QLabel* bodyText(const QString& text, QWidget* parent) {
  auto* body = new QLabel(text, parent);
  body->setObjectName(QStringLiteral("stepBody"));
  body->setTextFormat(Qt::PlainText);
  body->setWordWrap(true);
  body->setAlignment(Qt::AlignCenter);
  fitWrapped(body, kBodyWidth);
  setTextColor(*body, secondaryTextColor(body->palette()));
  return body;
}

// The application's mark: a blue tile with the drive symbol.
QPixmap logoPixmap() {
  // The tile is inset by 4 on each side, leaving an 88-pixel square with 22-pixel corners inside
  // the 96-pixel pixmap.
  constexpr int kSide = 96;
  QPixmap pixmap(kSide, kSide);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  QLinearGradient gradient(0, 0, 0, kSide);
  gradient.setColorAt(0, QColor(0x4C, 0x9B, 0xF5));
  gradient.setColorAt(1, QColor(0x1F, 0x5F, 0xD1));
  painter.setPen(Qt::NoPen);
  painter.setBrush(gradient);
  painter.drawRoundedRect(QRectF(4, 4, kSide - 8, kSide - 8), 22, 22);
  QFont font = painter.font();
  font.setPixelSize(54);
  font.setWeight(QFont::Bold);
  painter.setFont(font);
  painter.setPen(Qt::white);
  painter.drawText(QRectF(0, 0, kSide, kSide), Qt::AlignCenter, QStringLiteral("V"));
  return pixmap;
}

// The alert's technical line, centred like the rest of the block.
QWidget* technicalDetails(const std::string& technical, QWidget* parent) {
  auto* details = new AlertTechnicalDetails(technical, parent);
  // Centres the disclosure control within the details' own layout, matching the centred title and
  // detail above it.
  details->layout()->setAlignment(details->disclosure(), Qt::AlignHCenter);
  // Plain text, so markup characters in the technical line are shown as typed.
  details->textLabel()->setTextFormat(Qt::PlainText);
  details->textLabel()->setAlignment(Qt::AlignHCenter);
  return details;
}

// Maps a stage to its 1-based dot. 0 means the stage shows no indicator; this applies to moving
// and loading. Choosing a drive and having no drives share the third dot.
int indicatorPosition(AppModel::SetupStep step) {
  using Step = AppModel::SetupStep;
  switch (step) {
    case Step::signIn: return 1;
    case Step::approveExtension: return 2;
    case Step::chooseDrive:
    case Step::noDrives: return 3;
    case Step::moveToApplications:
    case Step::loading: break;
  }
  return 0;
}

}  // namespace

// Describes where the program runs. A path containing /AppTranslocation/ gets a phrase about a
// temporary copy. A path under /Volumes/, /media/ or /run/media/ is called a removable drive. Any
// other path gives its parent folder, e.g. /home/u/Downloads/varnel gives /home/u/Downloads.
std::string runningLocationDescription(const std::filesystem::path& program) {
  const std::string path = program.string();
  if (contains(path, "/AppTranslocation/"))
    return "a temporary copy your system made of the download";
  if (startsWith(path, "/Volumes/") || startsWith(path, "/media/") ||
      startsWith(path, "/run/media/")) {
    return "a removable drive";
  }
  return program.parent_path().string();
}

SetupView::SetupView(AppModel& model, AppModel::SetupStep step, Options options, QWidget* parent)
    : QWidget(parent), model_(model), step_(step), options_(std::move(options)) {
  outer_ = new QVBoxLayout(this);
  outer_->setContentsMargins(40, 0, 40, 0);
  // Every listed model signal only schedules a rebuild, so several firing together produce one
  // rebuild.
  for (auto signal :
       {&AppModel::actionAlertChanged, &AppModel::refreshAlertChanged, &AppModel::accountChanged,
        &AppModel::hasConnectedDriveChanged, &AppModel::activeOperationsChanged,
        &AppModel::signingInChanged, &AppModel::pendingOperationCountChanged,
        &AppModel::pendingOperationCountByDriveChanged, &AppModel::connectedMountsChanged,
        &AppModel::otherInstalledCopiesChanged, &AppModel::drivesChanged,
        &AppModel::driveAlertsChanged, &AppModel::busyDriveIdsChanged,
        &AppModel::extensionRegisteredChanged}) {
    connect(&model_, signal, this, &SetupView::scheduleRebuild);
  }
  // Coming back to the application (from the terminal where fuse3 was
  // installed, say) checks the extension again, so the approval stage
  // moves on by itself.
  connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
          [this](Qt::ApplicationState state) {
            // Only a change to the active state triggers the re-check; going inactive does
            // nothing.
            if (state == Qt::ApplicationActive) model_.start(model_.refreshExtension());
          });
  rebuild();
}

void SetupView::setStep(AppModel::SetupStep step) {
  // The same step again is a no-op; model changes within a step come through scheduleRebuild
  // instead.
  if (step == step_) return;
  step_ = step;
  rebuild();
}

void SetupView::scheduleRebuild() {
  // While a rebuild is queued, further calls are dropped. The flag is cleared before rebuild()
  // runs, so a signal raised during the rebuild queues another one.
  if (rebuildPending_) return;
  rebuildPending_ = true;
  QTimer::singleShot(0, this, [this] {
    rebuildPending_ = false;
    rebuild();
  });
}

void SetupView::rebuild() {
  // Takes the old content out of the layout and hides it at once. Deletion is deferred to the
  // event loop, so a child button whose click led here is not destroyed while its handler still
  // runs.
  if (content_ != nullptr) {
    outer_->removeWidget(content_);
    content_->hide();
    content_->deleteLater();
  }
  content_ = new QWidget(this);
  auto* layout = new QVBoxLayout(content_);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->setAlignment(Qt::AlignHCenter);
  // This stretch and the one added after the rows keep the whole block vertically centred.
  layout->addStretch(1);
  using Step = AppModel::SetupStep;
  switch (step_) {
    case Step::moveToApplications: addMoveStage(*layout); break;
    case Step::loading: addLoadingStage(*layout); break;
    case Step::signIn: addSignInStage(*layout); break;
    case Step::approveExtension: addApprovalStage(*layout); break;
    case Step::chooseDrive: addChooseDriveStage(*layout); break;
    case Step::noDrives: addNoDrivesStage(*layout); break;
  }
  addAlert(*layout);
  // The signed-in row appears on every stage except loading, and only while the model has an
  // account.
  if (model_.account() && step_ != Step::loading) addAccountRow(*layout);
  layout->addStretch(1);
  // The dots are shown only for stages with a position, and only while no drive is connected.
  if (indicatorPosition(step_) != 0 && !model_.hasConnectedDrive()) addIndicator(*layout);
  outer_->addWidget(content_);
  content_->show();
}

namespace {

// Each stage's main action: 22 pixels below the text, the default button, at least 180 by 32. It
// is enabled only when no operation is active.
QPushButton* addPrimaryButton(QVBoxLayout& layout, const QString& title, const AppModel& model,
                              QWidget* parent) {
  layout.addSpacing(22);
  auto* button = new QPushButton(title, parent);
  button->setObjectName(QStringLiteral("primaryButton"));
  button->setDefault(true);
  button->setAccessibleName(title);
  button->setMinimumHeight(32);
  button->setMinimumWidth(180);
  button->setEnabled(model.activeOperations() <= 0);
  layout.addWidget(button, 0, Qt::AlignHCenter);
  return button;
}

void addCentred(QVBoxLayout& layout, QWidget* widget) {
  layout.addWidget(widget, 0, Qt::AlignHCenter);
}

}  // namespace

void SetupView::addMoveStage(QVBoxLayout& layout) {
  // An injected program path wins; otherwise the running executable's path is used.
  const std::filesystem::path program =
      options_.program.empty()
          ? std::filesystem::path(QCoreApplication::applicationFilePath().toStdString())
          : options_.program;
  addCentred(layout, stepIcon("folder.badge.questionmark", content_));
  addCentred(layout, stepTitle(QStringLiteral("Move Varnel to Applications"), content_));
  const std::string& app = appDisplayName();
  std::string body = app;
  // Reads, for example, "<app> is running from /home/u/Downloads. Your system only keeps … so
  // <app> moves itself into ~/Applications and reopens."
  body.append(" is running from ")
      .append(runningLocationDescription(program))
      .append(
          ". Your system only keeps its file system extension turned on for an installed "
          "copy, so ")
      .append(app)
      .append(" moves itself into ~/Applications and reopens.");
  addCentred(layout, bodyText(qtText(body), content_));
  QPushButton* move =
      addPrimaryButton(layout, QStringLiteral("Move to Applications"), model_, content_);
  connect(move, &QPushButton::clicked, this, [this] { model_.moveToApplications(); });
}

void SetupView::addLoadingStage(QVBoxLayout& layout) {
  addCentred(layout, busyIndicator(content_, 96));
}

void SetupView::addSignInStage(QVBoxLayout& layout) {
  auto* logo = new QLabel(content_);
  logo->setPixmap(logoPixmap());
  logo->setFixedSize(96, 96);
  logo->setContentsMargins(0, 0, 0, 0);
  addCentred(layout, logo);
  layout.addSpacing(18);
  auto* titleRow = new QHBoxLayout;
  titleRow->setSpacing(8);
  titleRow->addStretch(1);
  titleRow->addWidget(stepTitle(QStringLiteral("Welcome to Varnel"), content_), 0,
                      Qt::AlignVCenter);
  titleRow->addWidget(new BetaTag(content_), 0, Qt::AlignVCenter);
  titleRow->addStretch(1);
  layout.addLayout(titleRow);
  addCentred(layout, bodyText(QStringLiteral("Sign in to see your Drives."), content_));
  // The label switches to "Signing In…" while a sign-in is under way. Whether the button is
  // enabled still depends only on activeOperations().
  QPushButton* signIn = addPrimaryButton(
      layout, model_.signingIn() ? QStringLiteral("Signing In…") : QStringLiteral("Sign In"),
      model_, content_);
  connect(signIn, &QPushButton::clicked, this, [this] { model_.start(model_.signIn()); });
  if (model_.signingIn()) {
    // The browser may have been closed without a word: the way back, even
    // while the sign-in holds every other button.
    layout.addSpacing(8);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), content_);
    cancel->setObjectName(QStringLiteral("cancelSignIn"));
    cancel->setAccessibleName(cancel->text());
    connect(cancel, &QPushButton::clicked, this, [this] { model_.cancelSignIn(); });
    addCentred(layout, cancel);
  }
  // The line about pending changes is added only when the model returns non-empty text.
  const std::string pending = model_.pendingChangesSignInText();
  if (!pending.empty()) {
    layout.addSpacing(10);
    auto* label = captionLabel(qtText(pending), true, content_);
    label->setObjectName(QStringLiteral("pendingLine"));
    label->setAlignment(Qt::AlignCenter);
    fitWrapped(label, kBodyWidth);
    addCentred(layout, label);
  }
}

void SetupView::addApprovalStage(QVBoxLayout& layout) {
  // An injected check replaces the real registration check, and this check runs again on every
  // rebuild of this stage.
  ExtensionRegistration registration =
      options_.checkExtension ? options_.checkExtension() : checkExtensionRegistration();
  const std::filesystem::path helper =
      options_.mountHelper.empty()
          ? std::filesystem::path(MountTools::forCurrentProcess().mountHelper)
          : options_.mountHelper;
  // The other copies have their own block below.
  registration.otherInstalledCopies.clear();
  std::string help = extensionApprovalHelp(registration, appDisplayName(), helper);
  // When the help has nothing to say, the body still tells the user what to do.
  if (help.empty()) help = "Choose Check Again to look once more.";
  addCentred(layout, stepIcon("puzzlepiece.extension", content_));
  addCentred(
      layout,
      stepTitle(qtText(extensionApprovalTitle(registration, appDisplayName(), helper)), content_));
  addCentred(layout, bodyText(qtText(help), content_));
  QPushButton* check = addPrimaryButton(layout, QStringLiteral("Check Again"), model_, content_);
  connect(check, &QPushButton::clicked, this, [this] { model_.start(model_.refreshExtension()); });
  // The other-copies block and its Show in Folder link appear only when the model knows of other
  // installed copies.
  if (!model_.otherInstalledCopies().empty()) {
    layout.addSpacing(14);
    auto* block = new QWidget(content_);
    block->setFixedWidth(kBodyWidth);
    auto* stack = new QVBoxLayout(block);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(6);
    auto* message = captionLabel(qtText(model_.otherCopiesMessage()), true, block);
    message->setAlignment(Qt::AlignCenter);
    fitWrapped(message, kBodyWidth);
    stack->addWidget(message);
    // Stays enabled while other work runs: it only shows files.
    auto* show = linkButton(QStringLiteral("Show in Folder"), block);
    // The copies are read from the model at click time, not when the link was drawn.
    connect(show, &QPushButton::clicked, this, [this] {
      const std::vector<std::filesystem::path>& copies = model_.otherInstalledCopies();
      if (options_.showInFolder) {
        options_.showInFolder(copies);
        return;
      }
      // The set removes duplicate folders, so two copies in the same folder open that folder once.
      std::set<std::filesystem::path> folders;
      for (const std::filesystem::path& copy : copies) folders.insert(copy.parent_path());
      for (const std::filesystem::path& folder : folders) {
        QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(folder.string())));
      }
    });
    stack->addWidget(show, 0, Qt::AlignHCenter);
    addCentred(layout, block);
  }
  layout.addSpacing(10);
  auto* note =
      captionLabel(QStringLiteral("This window moves on by itself once it’s on."), true, content_);
  note->setAlignment(Qt::AlignCenter);
  fitWrapped(note, kBodyWidth);
  addCentred(layout, note);
}

void SetupView::addChooseDriveStage(QVBoxLayout& layout) {
  addCentred(layout, stepIcon("externaldrive", content_));
  addCentred(layout, stepTitle(QStringLiteral("Connect a Drive"), content_));
  std::string body = "It appears in the file manager under ";
  body.append(model_.mountRootDisplayPath()).append(". You can connect a different one later.");
  addCentred(layout, bodyText(qtText(body), content_));
  layout.addSpacing(20);

  auto* list = new QFrame(content_);
  list->setObjectName(QStringLiteral("driveList"));
  list->setFixedWidth(kDriveListWidth);
  // The rounded, alternate-base background is scoped by object name, so the rows and buttons
  // inside keep their own styles.
  list->setStyleSheet(
      QStringLiteral("#driveList { background: palette(alternate-base); "
                     "border-radius: 12px; }"));
  auto* rows = new QVBoxLayout(list);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(0);
  bool first = true;
  for (const Drive& drive : model_.drives()) {
    // A divider goes between rows, never above the first one.
    if (!first) rows->addWidget(dividerLine(list, 0));
    first = false;
    auto* row = new QWidget(list);
    row->setObjectName(QStringLiteral("driveRow"));
    row->setAccessibleName(qtText(drive.name));
    auto* stack = new QVBoxLayout(row);
    stack->setContentsMargins(14, 10, 14, 10);
    stack->setSpacing(6);
    auto* line = new QHBoxLayout;
    line->setSpacing(11);
    line->addWidget(new DriveIconTile("externaldrive.fill", ViewStyle::gray(), row));
    auto* name = new QLabel(row);
    name->setTextFormat(Qt::PlainText);
    // Long Drive names are cut to 220 pixels with an ellipsis, so the Connect button keeps its
    // place.
    name->setText(name->fontMetrics().elidedText(qtText(drive.name), Qt::ElideRight, 220));
    line->addWidget(name);
    // View-only Drives get a Read only caption after the name.
    if (drive.permission == DrivePermission::view) {
      line->addSpacing(6 - line->spacing());
      line->addWidget(captionLabel(QStringLiteral("Read only"), true, row, false));
    }
    line->addStretch(1);
    line->addSpacing(8);
    // A spinner appears next to Connect while the model lists this Drive as busy.
    if (model_.busyDriveIds().contains(drive.id)) line->addWidget(busyIndicator(row, 28));
    auto* connectButton = new QPushButton(QStringLiteral("Connect"), row);
    connectButton->setAccessibleName(QStringLiteral("Connect %1").arg(qtText(drive.name)));
    connectButton->setEnabled(model_.activeOperations() <= 0);
    // The Drive as it was when the row was drawn.
    connect(connectButton, &QPushButton::clicked, this,
            [this, drive] { model_.start(model_.connect(drive)); });
    line->addWidget(connectButton);
    stack->addLayout(line);
    // A per-Drive alert adds "title. detail" in orange under that row, wrapped to the list width
    // minus the row margins (420 - 28 = 392).
    const auto alert = model_.driveAlerts().find(drive.id);
    if (alert != model_.driveAlerts().end()) {
      auto* text =
          captionLabel(qtText(alert->second.title + ". " + alert->second.detail), false, row);
      text->setObjectName(QStringLiteral("driveAlert"));
      fitWrapped(text, kDriveListWidth - 28);
      setTextColor(*text, orangeColor());
      stack->addWidget(text);
    }
    rows->addWidget(row);
  }
  addCentred(layout, list);
}

void SetupView::addNoDrivesStage(QVBoxLayout& layout) {
  addCentred(layout, stepIcon("externaldrive", content_));
  addCentred(layout, stepTitle(QStringLiteral("No Drives yet"), content_));
  addCentred(layout, bodyText(QStringLiteral("Drives shared with your account show up here. "
                                             "Create one on the web, or ask someone on your team "
                                             "to add you."),
                              content_));
  QPushButton* web =
      addPrimaryButton(layout, QStringLiteral("Open Varnel on the Web"), model_, content_);
  connect(web, &QPushButton::clicked, this,
          [this] { openURL(QUrl(qtText(AppModel::webAppURL()))); });
  layout.addSpacing(10);
  auto* again = linkButton(QStringLiteral("Check Again"), content_);
  again->setEnabled(model_.activeOperations() <= 0);
  // The link stays clickable only while no operation is active, like the primary buttons.
  connect(again, &QPushButton::clicked, this,
          [this] { model_.start(model_.refreshDrives(false)); });
  addCentred(layout, again);
}

void SetupView::addAlert(QVBoxLayout& layout) {
  // An action alert takes precedence over a refresh alert; with neither, nothing is added.
  const std::optional<StorageAlert>& alert =
      model_.actionAlert() ? model_.actionAlert() : model_.refreshAlert();
  if (!alert) return;
  layout.addSpacing(14);
  auto* block = new QWidget(content_);
  block->setObjectName(QStringLiteral("alertBlock"));
  block->setFixedWidth(kBodyWidth);
  auto* stack = new QVBoxLayout(block);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(2);
  auto* title = captionLabel(qtText(alert->title), false, block);
  title->setObjectName(QStringLiteral("alertTitle"));
  title->setTextFormat(Qt::PlainText);
  makeCaption(*title, QFont::DemiBold);
  title->setAlignment(Qt::AlignCenter);
  fitWrapped(title, kBodyWidth);
  stack->addWidget(title);
  // An empty detail adds no second line, and the technical disclosure appears only when a
  // technical text exists.
  if (!alert->detail.empty()) {
    auto* detail = captionLabel(qtText(alert->detail), true, block);
    detail->setObjectName(QStringLiteral("alertDetail"));
    detail->setTextFormat(Qt::PlainText);
    detail->setAlignment(Qt::AlignCenter);
    fitWrapped(detail, kBodyWidth);
    stack->addWidget(detail);
  }
  if (alert->technical) stack->addWidget(technicalDetails(*alert->technical, block));
  addCentred(layout, block);
}

void SetupView::addAccountRow(QVBoxLayout& layout) {
  const AppModel::AccountProfile& account = *model_.account();
  layout.addSpacing(14);
  auto* row = new QHBoxLayout;
  row->setSpacing(4);
  row->addStretch(1);
  // Prefers the email, then the name, then the generic "your account".
  const std::string who = account.email  ? *account.email
                          : account.name ? *account.name
                                         : std::string("your account");
  auto* label = captionLabel(qtText("Signed in as " + who + " ·"), false, content_, false);
  label->setObjectName(QStringLiteral("accountLine"));
  label->setTextFormat(Qt::PlainText);
  // The account line is drawn at 0.4 of the text colour, quieter than the body text.
  setTextColor(*label, fadedTextColor(label->palette(), 0.4F));
  row->addWidget(label);
  auto* signOut = linkButton(QStringLiteral("Sign Out"), content_);
  // Sign Out is disabled while any operation is active, like the stage buttons.
  signOut->setEnabled(model_.activeOperations() <= 0);
  connect(signOut, &QPushButton::clicked, this, [this] { model_.start(model_.signOut()); });
  row->addWidget(signOut);
  row->addStretch(1);
  layout.addLayout(row);
}

void SetupView::addIndicator(QVBoxLayout& layout) {
  // Called only after rebuild has checked that the step has a non-zero position.
  addCentred(layout, new SetupStepIndicator(indicatorPosition(step_), content_));
  layout.addSpacing(18);
}

void SetupView::openURL(const QUrl& url) {
  // An injected opener takes the URL; without one, the desktop's default handler opens it.
  if (options_.openURL) {
    options_.openURL(url);
  } else {
    QDesktopServices::openUrl(url);
  }
}

}  // namespace varnel
