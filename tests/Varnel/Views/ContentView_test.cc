/*
 * Tests the main window's content view: tabs named by raw value, which tab view it shows and how a
 * selection written elsewhere switches it, a factory-given Settings view, and that every way of
 * moving the cache-limit slider stores the limit once. Each window test marks setup done, presents
 * the view, waits for the Drive load begun on show to end (it finds no credentials and undoes
 * setup), then marks setup done again before checking. A helper asks the style where the slider's
 * handle is drawn, so that mouse input lands on it.
 */
#include "Varnel/Views/ContentView.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTest>
#include <QToolButton>
#include <functional>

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
  // Raw values match by case: lowercase "drives" names no tab, and neither does an empty string.
  EXPECT_FALSE(TabSelection::fromRawValue("drives"));
  EXPECT_FALSE(TabSelection::fromRawValue(""));
}

TEST_F(ContentViewTest, ShowsTheSelectedTabAndLoadsTheDrives) {
  finishSetup(model());
  TabSelection tab;
  // The spy is made before the view so that it catches the operation count rising when the load
  // starts on show.
  QSignalSpy operations(&model(), &AppModel::activeOperationsChanged);
  ContentView content(model(), tab);
  present(content);
  // Shown: one Drive load starts. No service answers here, and the load
  // that fails finds no credentials: past it, setup is made done again.
  EXPECT_GT(operations.count(), 0);
  // The load has to end before setup is made done again, or its failure could undo setup after the
  // second finishSetup.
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
  // Open Folder shows exactly one path, the Varnel folder.
  ASSERT_EQ(shownInFileManager().size(), 1u) << "Open Folder showed nothing";
  EXPECT_EQ(shownInFileManager().front().filename(), "Varnel");
  // The test ends only once no operation is running.
  ASSERT_TRUE(pump([&] { return model().activeOperations() == 0; }));
}

// The Settings tab and the setup view come from the application's
// factories when it has them.
TEST_F(ContentViewTest, UsesTheGivenSettingsView) {
  finishSetup(model());
  TabSelection tab;
  tab.setTab(MainWindowTab::settings);
  ContentView::Factories factories;
  // The factory gets the model and the parent; what it returns becomes the current view, told
  // apart here by its object name.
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

// Where the slider's handle is drawn, as the style places it.
QRect sliderHandle(QSlider& slider) {
  QStyleOptionSlider option;
  option.initFrom(&slider);
  option.orientation = slider.orientation();
  option.minimum = slider.minimum();
  option.maximum = slider.maximum();
  option.sliderPosition = slider.sliderPosition();
  option.sliderValue = slider.value();
  option.singleStep = slider.singleStep();
  option.pageStep = slider.pageStep();
  // An inverted slider in a right-to-left layout is not drawn upside down: the two flip each
  // other.
  option.upsideDown = slider.invertedAppearance() != (option.direction == Qt::RightToLeft);
  // The groove and the handle are all the style needs to place the handle.
  option.subControls = QStyle::SC_SliderGroove | QStyle::SC_SliderHandle;
  return slider.style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle,
                                        &slider);
}

// However the cache limit moves, by a drag, a click on the slider's track
// or the keyboard, it is stored once, in the settings file too, and the
// Drives tab made anew after a tab switch shows it: switching before it
// settled included.
TEST_F(ContentViewTest, EveryWayTheCacheLimitMovesIsStored) {
  finishSetup(model());
  TabSelection tab;
  ContentView content(model(), tab);
  present(content);
  ASSERT_TRUE(pump([&] { return model().activeOperations() == 0; }));
  finishSetup(model());
  settle();
  const std::filesystem::path settings = dir_.path() / "container" / "settings.json";
  struct Case {
    const char* what;
    std::function<void(QSlider&)> move;
    bool waitForIt;  // false: the tab is switched away at once
  };
  const Case cases[] = {
      {"mouse drag",
       [](QSlider& slider) {
         // The drag starts on the handle's centre, moves 40 px right in 10 px steps and releases
         // at the end.
         const QPoint from = sliderHandle(slider).center();
         QTest::mousePress(&slider, Qt::LeftButton, {}, from);
         for (int dx = 10; dx <= 40; dx += 10) {
           QTest::mouseMove(&slider, from + QPoint(dx, 0));
         }
         QTest::mouseRelease(&slider, Qt::LeftButton, {}, from + QPoint(40, 0));
       },
       false},
      {"click on the track",
       [](QSlider& slider) {
         const QRect handle = sliderHandle(slider);
         // Halfway between the handle's right edge and the slider's right end lies on the track,
         // past the handle, so the value rises.
         QTest::mouseClick(&slider, Qt::LeftButton, {},
                           QPoint((handle.right() + slider.width()) / 2, handle.center().y()));
       },
       true},
      {"keyboard",
       [](QSlider& slider) {
         // Three Right presses, each moving the value by one step.
         for (int i = 0; i < 3; ++i) QTest::keyClick(&slider, Qt::Key_Right);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto* drives = qobject_cast<DrivesTab*>(content.currentView());
    ASSERT_TRUE(drives);
    QSlider& slider = *drives->cacheLimitSlider();
    const int before = slider.value();
    const std::size_t changes = logged("cache_limit_changed");
    c.move(slider);
    const int moved = slider.value();
    ASSERT_NE(moved, before) << "the slider did not move";
    // The slider counts whole gigabytes: a value of 12 is 12'000'000'000 bytes. The product is
    // taken in 64 bits because 12 * 1'000'000'000 overflows a 32-bit int.
    const std::int64_t bytes = std::int64_t{moved} * 1'000'000'000;
    // Only the track click waits for the stored limit; the drag and the keys switch tabs at once,
    // so a change still settling must survive the switch.
    if (c.waitForIt) {
      EXPECT_TRUE(pump([&] { return model().cacheLimitBytes() == bytes; }))
          << "the limit was never stored";
    }
    // Going to Activity and back makes a new Drives tab, so the old slider is not used again.
    QTest::mouseClick(find<QToolButton>(content, "tab-Activity"), Qt::LeftButton);
    settle();
    QTest::mouseClick(find<QToolButton>(content, "tab-Drives"), Qt::LeftButton);
    settle();
    drives = qobject_cast<DrivesTab*>(content.currentView());
    ASSERT_TRUE(drives);
    EXPECT_EQ(drives->cacheLimitSlider()->value(), moved);
    EXPECT_EQ(model().cacheLimitBytes(), bytes);
    // Reads the settings file from disk, so the limit must have been written there, not only kept
    // in the model.
    const std::optional<StorageSettings::Values> stored = StorageSettings::load(settings);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->cacheLimitBytes, bytes);
    // Exactly one log entry per move, however many values the drag or the key presses passed
    // through.
    EXPECT_EQ(logged("cache_limit_changed"), changes + 1) << "stored once per move";
  }
}

}  // namespace
}  // namespace varnel::view_test
