#include "Varnel/Views/ContentView.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include "Varnel/Views/ActivityTab.h"
#include "Varnel/Views/DrivesTab.h"
#include "Varnel/Views/SettingsTab.h"
#include "ViewFixture.h"

namespace varnel::view_test {
namespace {

using ContentViewTest = ViewFixture;

TEST_F(ContentViewTest, TabsByTheirRawValues) {
  EXPECT_EQ(TabSelection::fromRawValue("Drives"), MainWindowTab::drives);
  EXPECT_EQ(TabSelection::fromRawValue("Activity"), MainWindowTab::activity);
  EXPECT_EQ(TabSelection::fromRawValue("Settings"), MainWindowTab::settings);
  EXPECT_FALSE(TabSelection::fromRawValue("drives"));
  EXPECT_FALSE(TabSelection::fromRawValue(""));
}

TEST_F(ContentViewTest, ShowsTheSelectedTabAndLoadsTheDrives) {
  finishSetup(model());
  TabSelection tab;
  QSignalSpy operations(&model(), &AppModel::activeOperationsChanged);
  ContentView content(model(), tab);
  present(content);
  // Shown: one Drive load starts. No service answers here, and the load
  // that fails finds no credentials: past it, setup is made done again.
  EXPECT_GT(operations.count(), 0);
  ASSERT_TRUE(pump([&] { return model().activeOperations() == 0; }));
  finishSetup(model());
  settle();
  ASSERT_FALSE(model().setupStep());
  EXPECT_EQ(content.minimumSize(), QSize(620, 520));
  EXPECT_TRUE(content.topBar()->isVisible());
  EXPECT_EQ(content.openFolderButton()->toolTip().toStdString(),
            "Open ~/Varnel in the file manager");
  EXPECT_TRUE(qobject_cast<DrivesTab*>(content.currentView()));
  saveScreenshot(content, "main-window-drives");

  QTest::mouseClick(find<QToolButton>(content, "tab-Activity"), Qt::LeftButton);
  settle();
  EXPECT_EQ(tab.tab(), MainWindowTab::activity);
  EXPECT_TRUE(qobject_cast<ActivityTab*>(content.currentView()));
  saveScreenshot(content, "main-window-activity");

  // The selection written elsewhere (the tray popup) switches at once.
  tab.setTab(MainWindowTab::settings);
  settle();
  EXPECT_TRUE(qobject_cast<SettingsTab*>(content.currentView()));
  EXPECT_TRUE(find<QToolButton>(content, "tab-Settings")->isChecked());
  saveScreenshot(content, "main-window-settings");

  QTest::mouseClick(content.openFolderButton(), Qt::LeftButton);
  ASSERT_EQ(shownInFileManager().size(), 1u) << "Open Folder showed nothing";
  EXPECT_EQ(shownInFileManager().front().filename(), "Varnel");
  ASSERT_TRUE(pump([&] { return model().activeOperations() == 0; }));
}

// The Settings tab and the setup view come from the application's
// factories when it has them.
TEST_F(ContentViewTest, UsesTheGivenSettingsView) {
  finishSetup(model());
  TabSelection tab;
  tab.setTab(MainWindowTab::settings);
  ContentView::Factories factories;
  factories.settingsTab = [](AppModel&, QWidget* parent) {
    auto* view = new QWidget(parent);
    view->setObjectName("given-settings");
    return view;
  };
  ContentView content(model(), tab, factories);
  present(content);
  ASSERT_TRUE(pump([&] { return model().activeOperations() == 0; }));
  finishSetup(model());
  settle();
  EXPECT_EQ(content.currentView()->objectName().toStdString(), "given-settings");
  ASSERT_TRUE(pump([&] { return model().activeOperations() == 0; }));
}

}  // namespace
}  // namespace varnel::view_test
