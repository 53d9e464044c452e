/*
 * Tests the Settings tab against a real model from ModelViewFixture. It covers the initials
 * helper, the account row, the sign-out confirmation, the Updates section with no updater, one
 * that may not replace its install and a working one, and the crash and proxy switches. It also
 * covers settings writes that fail while the container is read-only. show builds the tab with the
 * given updater and crash-report availability, records opened links in urls_ and settles events
 * before any check. Tests that pass an updater clear widgets_ before that updater goes out of
 * scope.
 */
#include "Varnel/Views/SettingsTab.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QMessageBox>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <optional>

#include "ModelViewFixture.h"
#include "Shared/Base/FileUtil.h"
#include "Varnel/Model/AppUpdater.h"
#include "Varnel/Views/DrivesTab.h"
#include "tests/Varnel/Model/ReadOnlyFolder.h"
#include "tests/Varnel/Model/UpdateTestDoubles.h"

namespace varnel::view_test {
namespace {

TEST(AccountInitials, TakeTheFirstLettersOfTheFirstTwoWords) {
  // Each pair is an optional name and the optional initials expected from it.
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
      {"Ada Lovelace", "AL"},       {"ada king lovelace", "AK"},
      {"  ada   lovelace ", "AL"},  {"Ada", "A"},
      {"   ", std::nullopt},        {"", std::nullopt},
      {std::nullopt, std::nullopt}, {"élodie ünal", "ÉÜ"},
  };
  for (const auto& [name, initials] : cases) {
    // The name, or "(none)" when absent, is streamed so a failing case identifies itself.
    EXPECT_EQ(accountInitials(name), initials) << name.value_or("(none)");
  }
}

class SettingsTabTest : public ModelViewFixture {
 protected:
  // An updater may be null, and crashReporting says whether the build has a crash destination;
  // links are recorded in urls_ instead of being opened.
  SettingsTab& show(AppUpdater* updater, bool crashReporting) {
    SettingsTab::Options options;
    options.updater = updater;
    options.crashReportingAvailable = crashReporting;
    options.openURL = [this](const QUrl& url) { urls_.push_back(url.toString().toStdString()); };
    // keep stores the tab in widgets_, which TearDown clears before the model goes; a test that
    // clears widgets_ itself destroys the tab at that point.
    auto& tab = keep(std::make_unique<SettingsTab>(model(), std::move(options)));
    tab.resize(560, 720);
    tab.show();
    settle();
    return tab;
  }
  // The result is null when no visible button has that name or the button found is not a
  // QCheckBox.
  static QCheckBox* checkBox(QWidget& root, const QString& name) {
    return qobject_cast<QCheckBox*>(buttonNamed(root, name));
  }
  // A missing label yields an empty string, so a comparison fails instead of dereferencing null.
  static QString labelText(QWidget& root, const char* name) {
    auto* label = root.findChild<QLabel*>(QString::fromLatin1(name));
    return label != nullptr ? label->text() : QString();
  }
  // An updater of a build with a feed; the stand-in serves no release, so
  // a check ends with nothing found.
  std::unique_ptr<AppUpdater> updaterWithFeed(
      ApplicationFolder::Replaceable install = ApplicationFolder::Replaceable::yes) {
    // The bundle info gives version 1.3.0, build 130, which the tab shows as "1.3.0 (130)", and a
    // feed URL on the test service.
    AppUpdaterEnvironment environment;
    environment.install = install;
    environment.info =
        BundleInfo(Json{{"CFBundleShortVersionString", "1.3.0"},
                        {"CFBundleVersion", "130"},
                        {"TWUpdateFeedURL", service().baseURL() + "/updates/feed.json"},
                        {"TWUpdatePublicEDKey", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}});
    // The choice of automatic checks is stored in the fixture's ini-backed settings under the test
    // folder.
    environment.defaults = defaults_.get();
    // No alert is shown and the first choice is always taken; the sleep hook drops its callback,
    // so that callback never runs.
    environment.presentAlert = [](const UpdateBusyAlert&) { return std::size_t{1}; };
    environment.sleep = [](std::chrono::milliseconds, std::function<void()>) {};
    // The updater is given the service's CA file for its connections.
    environment.updater.extraCAFile = service().caFile().string();
    // The first scheduled check is an hour away, far beyond a test's run, so checks here come from
    // clicks.
    environment.updater.firstScheduledCheck = std::chrono::hours(1);
    // Jobs are queued on the application's event loop and run only while the test processes events
    // with settle or pump.
    environment.updater.postToMain = [](std::function<void()> job) {
      QMetaObject::invokeMethod(qApp, std::move(job), Qt::QueuedConnection);
    };
    return std::make_unique<AppUpdater>(updateModel_, std::move(environment));
  }

  // Both references point into widgets_ and stay valid until widgets_ is cleared.
  struct BothTabs {
    SettingsTab& settings;
    DrivesTab& drives;
  };
  // A settings file with a 10 GB cache limit and crash reports on, and the
  // two tabs that change them.
  BothTabs showBothTabsOfTheSettings() {
    // The file is written before makeModel so the model starts with 10'000'000'000 bytes, shown as
    // "10 GB", and crash reports on.
    writeFileAtomically(container_ / "settings.json",
                        R"({"cacheLimitBytes":10000000000,"crashReportingEnabled":true})");
    makeModel();
    // Without an updater but with crash reporting available, so the crash switch is enabled.
    SettingsTab& settings = show(nullptr, true);
    auto& drives = keep(std::make_unique<DrivesTab>(model()));
    drives.resize(560, 720);
    drives.show();
    settle();
    return {settings, drives};
  }

  // The update model posts its work through the same queued call as postToMain.
  update_test::ScriptedModel updateModel_{[](std::function<void()> job) {
    QMetaObject::invokeMethod(qApp, std::move(job), Qt::QueuedConnection);
  }};
  std::vector<std::string> urls_;
};

// The account row for each account the model may hold.
TEST_F(SettingsTabTest, TheAccountRowShowsTheNameTheAddressOrPlaceholders) {
  struct Case {
    const char* what;
    std::optional<AppModel::AccountProfile> account;
    QString first;
    QString second;
    QString initials;  // empty: the symbol avatar
  };
  // With no account the placeholders show; with only an address the address moves up and the
  // second line is a single space; an empty name string is shown as empty and leaves the address
  // second.
  const std::vector<Case> cases = {
      {"none", std::nullopt, "Account name", "someone@example.com", ""},
      {"both", AppModel::AccountProfile{"Ada Lovelace", "ada@example.com"}, "Ada Lovelace",
       "ada@example.com", "AL"},
      {"address only", AppModel::AccountProfile{std::nullopt, "ada@example.com"}, "ada@example.com",
       " ", ""},
      {"neither", AppModel::AccountProfile{}, "Signed in", " ", ""},
      {"empty name", AppModel::AccountProfile{"", "ada@example.com"}, "", "ada@example.com", ""},
  };
  // Each case makes a fresh model, and clearing widgets_ at its end destroys the old tab before
  // the next makeModel.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    makeModel();
    model().setAccount(c.account);
    SettingsTab& tab = show(nullptr, false);
    EXPECT_EQ(labelText(tab, "accountName"), c.first);
    EXPECT_EQ(labelText(tab, "accountEmail"), c.second);
    // The placeholder is drawn as grey bars, unreadable.
    EXPECT_EQ(tab.findChild<QLabel*>("accountName")->styleSheet().isEmpty(), c.account.has_value());
    // The avatar is found by accessible name; with empty initials the condition never holds, so
    // avatarNamed stays false.
    bool avatarNamed = false;
    for (QLabel* label : tab.findChildren<QLabel*>()) {
      avatarNamed = avatarNamed || (!c.initials.isEmpty() && label->accessibleName() == c.initials);
    }
    EXPECT_EQ(avatarNamed, !c.initials.isEmpty());
    if (std::string(c.what) == "none" || std::string(c.what) == "both") {
      EXPECT_FALSE(saveScreenshot(tab, std::string("settings-account-") + c.what).empty());
    }
    widgets_.clear();
  }
}

// Showing the tab loads a missing account from the service; a loaded one
// is not asked for again.
TEST_F(SettingsTabTest, ShowingTheTabLoadsTheAccountOnlyWhenMissing) {
  // Starting the service and storing credentials first lets the model's account load reach the
  // service.
  service();
  storeCredentials();
  makeModel();
  SettingsTab& tab = show(nullptr, false);
  ASSERT_TRUE(pump([&] { return model().account().has_value(); }));
  settle();
  EXPECT_EQ(labelText(tab, "accountName").toStdString(),
            model().account()->name.value_or(model().account()->email.value_or("Signed in")));
  // Successful requests are counted from the log; hiding and showing the tab again must add none.
  const std::size_t requests = loggedWith({"request", "status=200"});
  tab.hide();
  tab.show();
  settle();
  EXPECT_EQ(loggedWith({"request", "status=200"}), requests);
}

TEST_F(SettingsTabTest, SignOutAsksFirstAndOnlyTheConfirmationSignsOut) {
  makeModel();
  model().setAccount(AppModel::AccountProfile{"Ada Lovelace", "ada@example.com"});
  SettingsTab& tab = show(nullptr, true);
  QAbstractButton* signOut = buttonNamed(tab, "Sign Out…");
  ASSERT_NE(signOut, nullptr);

  // The click only opens the question, which the tab exposes through signOutConfirmation.
  signOut->click();
  QMessageBox* question = tab.signOutConfirmation();
  ASSERT_NE(question, nullptr);
  EXPECT_EQ(question->text(), QStringLiteral("Sign out of Varnel?"));
  EXPECT_EQ(question->informativeText(),
            QStringLiteral("Connected Drives are turned off and the local cache is emptied."));
  settle();
  EXPECT_FALSE(saveScreenshot(*question, "settings-sign-out-question").empty());
  // Cancel closes the question and writes no oauth_sign_out line, so started("signOut") stays 0.
  buttonNamed(*question, "Cancel")->click();
  settle();
  EXPECT_EQ(tab.signOutConfirmation(), nullptr);
  EXPECT_EQ(started("signOut"), 0U);

  signOut->click();
  ASSERT_NE(tab.signOutConfirmation(), nullptr);
  // Confirming starts the sign-out; pump waits for its single log line, and the question is gone
  // by then.
  buttonNamed(*tab.signOutConfirmation(), "Sign Out")->click();
  EXPECT_TRUE(pump([&] { return started("signOut") == 1; }));
  EXPECT_EQ(tab.signOutConfirmation(), nullptr);

  // Held back while any operation runs.
  model().setActiveOperations(1);
  settle();
  // The button follows the model's count of active operations both ways.
  EXPECT_FALSE(signOut->isEnabled());
  model().setActiveOperations(0);
  settle();
  EXPECT_TRUE(signOut->isEnabled());

  // The link goes through openURL and is recorded in urls_ instead of being opened.
  buttonNamed(tab, "Manage Account")->click();
  EXPECT_EQ(urls_, std::vector<std::string>{AppModel::profileURL()});
}

TEST_F(SettingsTabTest, WithoutAFeedOrCrashDestinationTheSwitchesWaitAndSaySo) {
  makeModel();
  model().setCrashReportingEnabled(true);
  // The single null updater stands for a build with no feed, which the tab reports as a
  // development build.
  for (AppUpdater* updater : {static_cast<AppUpdater*>(nullptr)}) {
    SettingsTab& tab = show(updater, false);
    EXPECT_FALSE(checkBox(tab, "Automatically check for updates")->isEnabled());
    EXPECT_EQ(buttonNamed(tab, "Check for Updates…"), nullptr);
    EXPECT_TRUE(showsText(tab, "Development builds don't update themselves."));
    // The switch is disabled because the tab was shown with no crash destination.
    QCheckBox* crash = checkBox(tab, "Send anonymous crash reports to Tarn Works");
    EXPECT_FALSE(crash->isEnabled());
    // Nothing is sent, so the box is not ticked beside the words that say
    // so, whatever the stored choice.
    EXPECT_TRUE(model().crashReportingEnabled());
    EXPECT_FALSE(crash->isChecked());
    // Turning the stored value off and on again sends the model's change notifications; the box
    // still stays unchecked.
    model().setCrashReportingEnabled(false);
    model().setCrashReportingEnabled(true);
    settle();
    EXPECT_FALSE(crash->isChecked()) << "nor when the model's value changes";
    EXPECT_TRUE(showsText(
        tab, "This build was made without a crash reporting destination, so nothing is sent."));
    EXPECT_FALSE(saveScreenshot(tab, "settings-development-build").empty());
  }
}

// A feed, but an install the updater must not replace: the tab says why.
TEST_F(SettingsTabTest, AnInstallThatIsNotAFolderOfItsOwnOrNotWritableSaysWhyItDoesNotUpdate) {
  makeModel();
  // Each value other than Replaceable::yes hides the Check button, disables the automatic switch
  // and shows the updater's own reason.
  for (ApplicationFolder::Replaceable install :
       {ApplicationFolder::Replaceable::notApplicationFolder,
        ApplicationFolder::Replaceable::holdsOtherFiles,
        ApplicationFolder::Replaceable::notWritable}) {
    // A new updater per value, so each tab reads its own reason.
    std::unique_ptr<AppUpdater> updater = updaterWithFeed(install);
    SettingsTab& tab = show(updater.get(), true);
    EXPECT_EQ(buttonNamed(tab, "Check for Updates…"), nullptr);
    EXPECT_FALSE(checkBox(tab, "Automatically check for updates")->isEnabled());
    EXPECT_TRUE(showsText(tab, updater->unavailableText()));
    EXPECT_FALSE(showsText(tab, "Development builds don't update themselves."));
    if (install == ApplicationFolder::Replaceable::notWritable) {
      EXPECT_FALSE(saveScreenshot(tab, "settings-installed-for-everyone").empty());
    }
    // The tab lets go of its updater when it goes: it goes first.
    widgets_.clear();
  }
}

TEST_F(SettingsTabTest, AFeedOffersChecksThatWaitWhileOneRuns) {
  makeModel();
  std::unique_ptr<AppUpdater> updater = updaterWithFeed();
  // A feed plus a replaceable install make the updater available.
  ASSERT_TRUE(updater->isAvailable());
  SettingsTab& tab = show(updater.get(), true);
  EXPECT_TRUE(showsText(tab, "1.3.0 (130)"));
  QCheckBox* automatic = checkBox(tab, "Automatically check for updates");
  EXPECT_TRUE(automatic->isEnabled());
  EXPECT_FALSE(showsText(tab, "Development builds don't update themselves."));
  QAbstractButton* check = buttonNamed(tab, "Check for Updates…");
  ASSERT_NE(check, nullptr);
  // The button becomes enabled only once the updater can check.
  ASSERT_TRUE(pump([&] { return updater->canCheckForUpdates(); }));
  EXPECT_TRUE(check->isEnabled());
  EXPECT_TRUE(showsText(tab,
                        "A report carries the crashing code path, the Varnel version, and "
                        "the version of your system and the computer model. It never "
                        "includes file names, file contents, folder paths, or account "
                        "details. A connected Drive applies a change the next time it is "
                        "connected."));
  EXPECT_FALSE(saveScreenshot(tab, "settings-with-updates").empty());

  // The switch writes through to the updater.
  const bool before = updater->automaticallyChecksForUpdates();
  // The switch sets the updater's setting directly, so the flip is visible at once.
  automatic->click();
  EXPECT_EQ(updater->automaticallyChecksForUpdates(), !before);

  // The button is disabled while the check runs and is enabled again after it ends with nothing
  // found.
  check->click();
  EXPECT_TRUE(pump([&] { return !check->isEnabled(); }));
  EXPECT_TRUE(pump([&] { return check->isEnabled(); }));
  // The tab goes before the updater it points to, which leaves scope at the test's end.
  widgets_.clear();
}

// A check that fails says why in the Updates section, with no dialog, and
// the next check starts without the old failure.
TEST_F(SettingsTabTest, AFailedCheckSaysWhyInTheUpdatesSection) {
  makeModel();
  // The feed is published as unparseable text before the updater is built, so the first check
  // fails.
  service().updates().publishFeed("not json");
  std::unique_ptr<AppUpdater> updater = updaterWithFeed();
  SettingsTab& tab = show(updater.get(), true);
  // The failure label exists from the start, hidden until a check fails.
  auto* failure = tab.findChild<QLabel*>(QStringLiteral("updateFailure"));
  ASSERT_NE(failure, nullptr);
  EXPECT_FALSE(failure->isVisible());
  QAbstractButton* check = buttonNamed(tab, "Check for Updates…");
  ASSERT_NE(check, nullptr);
  ASSERT_TRUE(pump([&] { return check->isEnabled(); }));

  check->click();
  ASSERT_TRUE(pump([&] { return failure->isVisible(); }));
  // rfind with position 0 tests only that the text starts with the fixed sentence; the parser's
  // detail follows it.
  EXPECT_EQ(failure->text().toStdString().rfind(
                "Checking for updates failed. The update feed is not valid: ", 0),
            0u)
      << failure->text().toStdString();
  // The failure is shown inline; no modal dialog is open.
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  EXPECT_FALSE(saveScreenshot(tab, "settings-update-failed").empty());

  // The next check starts afresh, and finds nothing newer than this build.
  service().updates().publishFeed(R"({"version": "1.3.0", "build": "130",
      "url": "https://updates.example/Varnel-1.3.0.tar.gz", "length": 1,
      "sha256": ")" + std::string(64, '0') +
                                  R"(", "edSignature": "AA=="})");
  // This feed names version 1.3.0, build 130, the same as the bundle, so the check finds nothing
  // newer and clears the old failure.
  ASSERT_TRUE(pump([&] { return check->isEnabled(); }));
  check->click();
  EXPECT_TRUE(pump([&] { return !failure->isVisible(); }));
  widgets_.clear();
}

TEST_F(SettingsTabTest, SwitchesChangeTheModelAndFollowIt) {
  makeModel();
  // Both switches start off, so one click on each turns it on.
  model().setCrashReportingEnabled(false);
  model().setProxyFoldersEnabled(false);
  SettingsTab& tab = show(nullptr, true);
  QCheckBox* crash = checkBox(tab, "Send anonymous crash reports to Tarn Works");
  QCheckBox* proxies = checkBox(tab, "Proxy folders");
  ASSERT_TRUE(crash->isEnabled());
  ASSERT_TRUE(proxies->isEnabled());
  crash->click();
  proxies->click();
  EXPECT_TRUE(model().crashReportingEnabled());
  EXPECT_TRUE(model().proxyFoldersEnabled());
  // A change made in the model reaches the switch without a click.
  model().setProxyFoldersEnabled(false);
  settle();
  EXPECT_FALSE(proxies->isChecked());
}

// With a container that takes no writes, the cache limit and the crash
// switch go back to the values in effect, and both tabs say what failed.
TEST_F(SettingsTabTest, ASettingTheFileDoesNotTakeKeepsItsOldValueOnScreen) {
  const BothTabs tabs = showBothTabsOfTheSettings();
  SettingsTab& settings = tabs.settings;
  DrivesTab& drives = tabs.drives;
  QCheckBox* crash = checkBox(settings, "Send anonymous crash reports to Tarn Works");
  ASSERT_TRUE(crash->isChecked());
  ASSERT_EQ(drives.findChild<QLabel*>("cache-limit")->text().toStdString(), "10 GB");

  // Makes the container refuse writes until readOnly goes out of scope; if that cannot be done,
  // the test is skipped.
  testing_support::ReadOnlyFolder readOnly(container_);
  if (!readOnly.ready()) GTEST_SKIP() << "cannot make the container read-only: " << readOnly.why();
  // A drag to 50 GB, then a click on the switch.
  drives.cacheLimitSlider()->setValue(50);
  // setValue does not emit sliderReleased, so the test emits it to stand for the end of a drag.
  emit drives.cacheLimitSlider()->sliderReleased();
  settle();
  EXPECT_EQ(drives.findChild<QLabel*>("cache-limit")->text().toStdString(), "10 GB");
  // The slider and its label go back from 50 to the 10 GB still in effect.
  EXPECT_EQ(drives.cacheLimitSlider()->value(), 10);
  EXPECT_TRUE(showsText(drives, "Something went wrong saving the cache limit"));
  crash->click();
  settle();
  EXPECT_TRUE(crash->isChecked());
  EXPECT_TRUE(showsText(settings, "Something went wrong saving the crash report setting"));
  EXPECT_FALSE(saveScreenshot(settings, "settings-not-saved").empty());
  // The failed writes left the model's values as the file had them.
  EXPECT_EQ(model().cacheLimitBytes(), 10'000'000'000);
  EXPECT_TRUE(model().crashReportingEnabled());
}

// A write that failed says so on both tabs until the same setting is
// stored; then its alert goes, and only its own.
TEST_F(SettingsTabTest, AFailedWriteIsToldUntilTheSameSettingIsStored) {
  const BothTabs tabs = showBothTabsOfTheSettings();
  SettingsTab& settings = tabs.settings;
  DrivesTab& drives = tabs.drives;
  QSlider* slider = drives.cacheLimitSlider();
  QCheckBox* crash = checkBox(settings, "Send anonymous crash reports to Tarn Works");
  const std::string limitFailed = "Something went wrong saving the cache limit";
  const std::string crashFailed = "Something went wrong saving the crash report setting";
  const auto shownOnBoth = [&](const std::string& title) {
    return showsText(drives, title) && showsText(settings, title);
  };
  const auto shownOnNeither = [&](const std::string& title) {
    return !showsText(drives, title) && !showsText(settings, title);
  };
  // Kept in an optional so writes can be allowed again with reset and refused again with emplace.
  auto readOnly = std::make_optional<testing_support::ReadOnlyFolder>(container_);
  if (!readOnly->ready())
    GTEST_SKIP() << "cannot make the container read-only: " << readOnly->why();
  // One step right asks for 11 GB; the write fails, both tabs show the alert, and the slider goes
  // back to 10.
  QTest::keyClick(slider, Qt::Key_Right);
  ASSERT_TRUE(pump([&] { return shownOnBoth(limitFailed); }));
  EXPECT_EQ(slider->value(), 10) << "the limit in effect";
  readOnly.reset();
  // With writes allowed the slider again steps from 10 to 11, the save succeeds and the limit's
  // alert goes.
  QTest::keyClick(slider, Qt::Key_Right);
  ASSERT_TRUE(pump([&] { return shownOnNeither(limitFailed); })) << "the alert stayed";
  EXPECT_EQ(model().cacheLimitBytes(), 11'000'000'000);

  // Another setting's success leaves it told.
  readOnly.emplace(container_);
  // Asserted here instead of skipped, since making the folder read-only already worked once.
  ASSERT_TRUE(readOnly->ready()) << readOnly->why();
  // Crash reports were on, so the click tries to turn them off; the write fails and the crash
  // alert shows.
  crash->click();
  ASSERT_TRUE(pump([&] { return shownOnBoth(crashFailed); }));
  readOnly.reset();
  // Storing 12 GB succeeds, but only the cache limit is stored, so the crash alert stays.
  QTest::keyClick(slider, Qt::Key_Right);
  ASSERT_TRUE(pump([&] { return model().cacheLimitBytes() == 12'000'000'000; }));
  settle();
  EXPECT_TRUE(shownOnBoth(crashFailed));
  // The switch is still checked, so this click turns reports off; the write succeeds, which clears
  // the crash alert and leaves the model's value false.
  crash->click();
  ASSERT_TRUE(pump([&] { return shownOnNeither(crashFailed); })) << "the alert stayed";
  EXPECT_FALSE(model().crashReportingEnabled());
}

}  // namespace
}  // namespace varnel::view_test
