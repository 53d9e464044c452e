#include "Varnel/App/TarnWorksStorageApp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QSignalSpy>
#include <QTest>

#include "Varnel/App/SingleInstance.h"
#include "Varnel/App/TrayIconImage.h"
#include "Varnel/Views/ActivityTab.h"
#include "tests/Varnel/Views/ViewFixture.h"

namespace varnel::view_test {
namespace {

class TarnWorksStorageAppTest : public ViewFixture {
 protected:
  std::unique_ptr<TarnWorksStorageApp> makeApp() {
    TarnWorksStorageApp::Options options;
    options.makeModel = [this] { return std::make_unique<AppModel>(environment()); };
    return std::make_unique<TarnWorksStorageApp>(std::move(options));
  }
};

TEST_F(TarnWorksStorageAppTest, MenuCommandsFollowTheModel) {
  auto app = makeApp();
  AppModel& model = app->model();
  // Signed out.
  EXPECT_EQ(app->signInAction()->text().toStdString(), "Sign In…");
  EXPECT_TRUE(app->signInAction()->isEnabled());
  EXPECT_FALSE(app->signOutAction()->isEnabled());
  EXPECT_TRUE(app->refreshAction()->isEnabled());
  EXPECT_FALSE(app->checkForUpdatesAction()->isVisible());  // no update feed
  // Signed in.
  model.setHasCredentials(true);
  EXPECT_EQ(app->signInAction()->text().toStdString(), "Sign In Again…");
  EXPECT_TRUE(app->signOutAction()->isEnabled());
  // While an operation runs, all three wait.
  model.setActiveOperations(1);
  EXPECT_FALSE(app->signInAction()->isEnabled());
  EXPECT_FALSE(app->signOutAction()->isEnabled());
  EXPECT_FALSE(app->refreshAction()->isEnabled());
  model.setActiveOperations(0);

  // Sign Out signs out at once, without asking.
  app->signOutAction()->trigger();
  EXPECT_TRUE(pump([&] { return logged("oauth_sign_out_") > 0; })) << "Sign Out did not sign out";
  EXPECT_FALSE(model.hasCredentials());
}

TEST_F(TarnWorksStorageAppTest, ControlRRefreshesTheDrives) {
  auto app = makeApp();
  QMainWindow* window = app->openMainWindow();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  EXPECT_EQ(window->objectName().toStdString(), "storage-window");
  EXPECT_EQ(window->windowTitle().toStdString(), "Varnel");
  ASSERT_TRUE(pump([&] { return app->model().activeOperations() == 0; }));
  QSignalSpy operations(&app->model(), &AppModel::activeOperationsChanged);
  QTest::keyClick(window, Qt::Key_R, Qt::ControlModifier);
  EXPECT_GT(operations.count(), 0);
  ASSERT_TRUE(pump([&] { return app->model().activeOperations() == 0; }));
}

TEST_F(TarnWorksStorageAppTest, TheWindowIsMadeAnewAndKeepsTheTab) {
  auto app = makeApp();
  finishSetup(app->model());
  QMainWindow* first = app->openMainWindow();
  EXPECT_EQ(app->openMainWindow(), first);  // one window at most
  app->tab().setTab(MainWindowTab::activity);
  first->close();
  settle();
  EXPECT_FALSE(app->mainWindow());
  QMainWindow* second = app->openMainWindow();
  ASSERT_TRUE(pump([&] { return app->model().activeOperations() == 0; }));
  finishSetup(app->model());
  settle();
  auto* content = qobject_cast<ContentView*>(second->centralWidget());
  ASSERT_TRUE(content);
  EXPECT_TRUE(qobject_cast<ActivityTab*>(content->currentView()));
  ASSERT_TRUE(pump([&] { return app->model().activeOperations() == 0; }));
}

TEST(TrayIcon, EachStatusHasItsImage) {
  using K = AppModel::StatusKind;
  const std::vector<std::pair<K, std::string>> cases = {
      {K::signedOut, "MenuBarReelOutline"},         {K::offline, "MenuBarReelOutline"},
      {K::noDrivesConnected, "MenuBarReelOutline"}, {K::needsApproval, "MenuBarReelAttention"},
      {K::refreshFailed, "MenuBarReelAttention"},   {K::stale, "MenuBarReelAttention"},
      {K::needsAttention, "MenuBarReelAttention"},  {K::checking, "MenuBarReelSyncing"},
      {K::uploading, "MenuBarReelSyncing"},         {K::healthy, "MenuBarReel"},
  };
  viewTestApp();
  for (const auto& [kind, name] : cases) {
    EXPECT_EQ(trayIconName(kind), name);
    EXPECT_FALSE(trayIconImage(name).pixmap(22, 22).isNull()) << name;
  }
}

using SingleInstanceTest = ViewFixture;

TEST_F(SingleInstanceTest, ALaterStartHandsItsMessageToTheFirst) {
  testing_support::TempDir dir;
  const QString path = QString::fromStdString((dir.path() / "varnel.socket").string());
  SingleInstance first(path);
  EXPECT_FALSE(first.handOver("nobody listens"));
  QString received;
  ASSERT_TRUE(first.listen([&](const QString& message) { received = message; }));
  // Only this user may connect.
  struct stat info {};
  ASSERT_EQ(::stat(path.toLocal8Bit().constData(), &info), 0);
  EXPECT_EQ(info.st_mode & 0077, 0u);

  SingleInstance second(path);
  EXPECT_TRUE(second.handOver("tarn-works://oauth/callback?state=s"));
  ASSERT_TRUE(pump([&] { return !received.isEmpty(); }));
  EXPECT_EQ(received.toStdString(), "tarn-works://oauth/callback?state=s");
}

}  // namespace
}  // namespace varnel::view_test
