// Every Drive operation that claims its Drive releases it on every failure
// path: the Drive leaves busyDriveIds, activeOperations comes back to where
// it was exactly once, and the failure is the alert under that Drive. The
// tools here are stand-ins that fail the way a tool fails (a status and a
// line on standard error); the real tools run in AppModelMounting_test.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QSignalSpy>
#include <fstream>

#include "Shared/Records/StorageClientError.h"
#include "Varnel/Model/SystemTool.h"
#include "tests/Varnel/Model/AppModelFixture.h"

namespace varnel {
namespace {

using testing_support::AppModelFixture;
namespace fs = std::filesystem;

const Drive kStudio{"drv_0123456789abcdefghjkmnpqrs", "org_1", "Studio", "Studio",
                    DrivePermission::edit};

class AppModelDriveClaimsTest : public AppModelFixture {
 protected:
  // A tool that writes one line to standard error and exits with 3.
  fs::path failingTool() {
    const fs::path tool = dir_.path() / "failing-tool";
    std::ofstream(tool) << "#!/bin/sh\necho \"tool says no\" >&2\nexit 3\n";
    fs::permissions(tool, fs::perms::owner_all);
    return tool;
  }
};

enum class Operation { connect, connectProxies, disconnect, disconnectProxies };
enum class Failure { descriptorWrite, mountTool, unmountTool, mountRoot };

const char* name(Operation op) {
  switch (op) {
    case Operation::connect: return "connect";
    case Operation::connectProxies: return "connectProxies";
    case Operation::disconnect: return "disconnect";
    case Operation::disconnectProxies: return "disconnectProxies";
  }
  return "";
}

TEST_F(AppModelDriveClaimsTest, EveryFailureReleasesTheDriveOnceWithItsAlert) {
  struct Case {
    Operation op;
    Failure failure;
    // The alert's title under the Drive, when the error is not the tool's.
    std::string title;
  };
  const std::string toolSays = "tool says no\n";
  const std::vector<Case> cases = {
      {Operation::connect, Failure::descriptorWrite, ""},
      {Operation::connect, Failure::mountTool, ""},
      {Operation::connect, Failure::mountRoot, ""},
      {Operation::connectProxies, Failure::descriptorWrite, ""},
      {Operation::connectProxies, Failure::mountTool, ""},
      {Operation::connectProxies, Failure::mountRoot, ""},
      {Operation::disconnect, Failure::unmountTool, "Couldn't turn off Studio"},
      {Operation::disconnect, Failure::mountRoot, "Couldn't turn off Studio"},
      {Operation::disconnectProxies, Failure::unmountTool, "Couldn't turn off Studio (Proxies)"},
      {Operation::disconnectProxies, Failure::mountRoot, "Couldn't turn off Studio (Proxies)"},
  };
  const fs::path tool = failingTool();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(name(c.op)) + " " + std::to_string(static_cast<int>(c.failure)));
    AppModel::Environment e = environment();
    e.homeDirectory = dir_.path() / "home";
    fs::remove_all(e.homeDirectory);
    fs::create_directories(e.homeDirectory);
    // A real fusermount3 would fail too (nothing is mounted), but in its
    // own words; the stand-in's words show that the text arrives unchanged.
    e.mountTools = MountTools{tool.string(), tool.string()};
    Drive drive = kStudio;
    std::exception_ptr expected;
    switch (c.failure) {
      case Failure::descriptorWrite:
        // A descriptor folder under a file: the folder cannot be made.
        std::ofstream(dir_.path() / "not-a-folder") << "x";
        e.descriptorDirectory = dir_.path() / "not-a-folder" / "drives";
        break;
      case Failure::mountTool:
      case Failure::unmountTool:
        expected = std::make_exception_ptr(SystemToolError(3, toolSays));
        break;
      case Failure::mountRoot:
        // The mount root's name is taken by a file.
        std::ofstream(e.homeDirectory / "Varnel") << "x";
        break;
    }
    AppModel& m = makeModel(std::move(e));
    m.setProxyFoldersEnabled(true);
    m.setDrives({drive});
    if (c.op != Operation::connect) m.setConnectedMounts({{drive.id, "Studio"}});
    if (c.op == Operation::disconnectProxies) {
      m.setConnectedProxyMounts({{drive.id, "Studio (Proxies)"}});
    }
    // An alert of an earlier operation goes when this one begins.
    m.setDriveAlerts({{drive.id, StorageAlert{"earlier", "", std::nullopt, std::nullopt}}});
    m.setActiveOperations(2);  // other work under way
    std::vector<std::int64_t> counts;
    QObject::connect(&m, &AppModel::activeOperationsChanged,
                     [&] { counts.push_back(m.activeOperations()); });
    const AppModel::MountMap mountsBefore = m.connectedMounts();
    const AppModel::MountMap proxiesBefore = m.connectedProxyMounts();

    switch (c.op) {
      case Operation::connect: run(m.connect(drive)); break;
      case Operation::connectProxies: run(m.connectProxies(drive)); break;
      case Operation::disconnect: run(m.disconnect(drive.id)); break;
      case Operation::disconnectProxies: run(m.disconnectProxies(drive.id)); break;
    }

    EXPECT_TRUE(m.busyDriveIds().empty());
    EXPECT_EQ(counts, (std::vector<std::int64_t>{3, 2}));
    EXPECT_EQ(m.connectedMounts(), mountsBefore);
    EXPECT_EQ(m.connectedProxyMounts(), proxiesBefore);
    ASSERT_EQ(m.driveAlerts().size(), 1u);
    ASSERT_TRUE(m.driveAlerts().contains(drive.id));
    const StorageAlert& alert = m.driveAlerts().at(drive.id);
    const bool proxies = c.op == Operation::connectProxies || c.op == Operation::disconnectProxies;
    const std::string shownName = proxies ? "Studio (Proxies)" : "Studio";
    if (expected && (c.op == Operation::connect || c.op == Operation::connectProxies)) {
      EXPECT_EQ(alert, StorageAlert::mountFailure(expected, shownName));
    } else if (expected) {
      EXPECT_EQ(alert, StorageAlert::unmountFailure(expected, shownName));
    } else if (!c.title.empty()) {
      EXPECT_EQ(alert.title, c.title);
    } else {
      // The file system's own error, mapped like any other.
      EXPECT_NE(alert.title, "earlier");
      EXPECT_FALSE(alert.title.empty());
    }
    if (expected) {
      // Its words, on the one line of the technical text.
      EXPECT_NE(alert.technical.value_or("").find("tool says no \u00b7 code 3"), std::string::npos)
          << "the tool's own words reach the alert: " << alert.technical.value_or("");
    }
    EXPECT_EQ(shownInFileManager_.size(), 0u);
    model_.reset();
  }
}

TEST_F(AppModelDriveClaimsTest, AnInvalidDriveIdentifierFailsAsAnInvalidResponse) {
  AppModel& m = makeModel();
  const Drive odd{"../../etc", "org_1", "Odd", "Odd", DrivePermission::edit};
  run(m.connect(odd));
  ASSERT_TRUE(m.driveAlerts().contains(odd.id));
  EXPECT_EQ(m.driveAlerts().at(odd.id),
            StorageAlert::mountFailure(
                std::make_exception_ptr(StorageClientError::invalidResponse()), "Odd"));
  EXPECT_FALSE(fs::exists(dir_.path() / "drives")) << "nothing was written for it";
  EXPECT_EQ(logged("drive_connect_failed"), 1u);
  EXPECT_TRUE(m.busyDriveIds().empty());
  EXPECT_EQ(m.activeOperations(), 0);
}

// Operations that find nothing to do, or the Drive busy, return at once:
// no claim, no alert change, no log.
TEST_F(AppModelDriveClaimsTest, NothingToDoOrBusyChangesNothing) {
  AppModel& model = makeModel();
  const StorageAlert earlier{"earlier", "", std::nullopt, std::nullopt};
  struct Case {
    const char* name;
    std::function<void(AppModel&)> prepare;
    std::function<ModelTask<>(AppModel&)> op;
  };
  const std::vector<Case> cases = {
      {"connect, already mounted",
       [](AppModel& m) {
         m.setConnectedMounts({{kStudio.id, "Studio"}});
       },
       [](AppModel& m) { return m.connect(kStudio); }},
      {"connect, busy", [](AppModel& m) { m.setBusyDriveIds({kStudio.id}); },
       [](AppModel& m) { return m.connect(kStudio); }},
      {"connectProxies, switch off",
       [](AppModel& m) {
         m.setConnectedMounts({{kStudio.id, "Studio"}});
       },
       [](AppModel& m) { return m.connectProxies(kStudio); }},
      {"disconnect, not mounted", [](AppModel&) {},
       [](AppModel& m) { return m.disconnect(kStudio.id); }},
      {"disconnect, busy",
       [](AppModel& m) {
         m.setConnectedMounts({{kStudio.id, "Studio"}});
         m.setBusyDriveIds({kStudio.id});
       },
       [](AppModel& m) { return m.disconnect(kStudio.id); }},
      {"disconnectProxies, not mounted", [](AppModel&) {},
       [](AppModel& m) { return m.disconnectProxies(kStudio.id); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model.setConnectedMounts({});
    model.setBusyDriveIds({});
    model.setDriveAlerts({{kStudio.id, earlier}});
    c.prepare(model);
    const std::set<std::string> busy = model.busyDriveIds();
    const std::size_t lines = logLines().size();
    QSignalSpy operations(&model, &AppModel::activeOperationsChanged);
    run(c.op(model));
    EXPECT_EQ(operations.count(), 0);
    EXPECT_EQ(model.busyDriveIds(), busy);
    EXPECT_EQ(model.driveAlerts().at(kStudio.id), earlier);
    EXPECT_EQ(logLines().size(), lines);
  }
}

TEST_F(AppModelDriveClaimsTest, ProxyFoldersSwitch) {
  AppModel& m = makeModel();
  EXPECT_FALSE(m.proxyFoldersEnabled());
  m.setConnectedMounts({{kStudio.id, "Studio"}});
  EXPECT_FALSE(m.canShowProxies(kStudio)) << "switch off";
  m.setProxyFoldersEnabled(true);
  EXPECT_TRUE(m.canShowProxies(kStudio));
  EXPECT_FALSE(m.canShowProxies(
      Drive{"drv_0123456789abcdefghjkmnpqrt", "org_1", "B", "B", DrivePermission::edit}))
      << "not mounted";
  EXPECT_EQ(defaults_->value("experimentalProxyFolders").toBool(), true);
  EXPECT_EQ(logged("experimental_proxy_folders enabled=true"), 1u);
  // The same value again: nothing stored, nothing logged.
  defaults_->remove("experimentalProxyFolders");
  m.setProxyFoldersEnabled(true);
  EXPECT_FALSE(defaults_->contains("experimentalProxyFolders"));
  EXPECT_EQ(logged("experimental_proxy_folders"), 1u);

  // A new model reads the stored switch.
  m.setProxyFoldersEnabled(false);
  EXPECT_EQ(defaults_->value("experimentalProxyFolders").toBool(), false);
  model_.reset();
  defaults_->setValue("experimentalProxyFolders", true);
  EXPECT_TRUE(makeModel().proxyFoldersEnabled());
}

// Switching the proxy folders off unmounts each proxies volume once; a
// Drive that is busy is waited for, polling every 0.1 s, and switching on
// again stops before the next unmount.
TEST_F(AppModelDriveClaimsTest, SwitchingProxiesOffWaitsForABusyDriveAndTriesEachOnce) {
  AppModel::Environment e = environment();
  const fs::path tool = failingTool();
  e.mountTools = MountTools{tool.string(), tool.string()};
  AppModel& m = makeModel(std::move(e));
  const Drive other{"drv_0123456789abcdefghjkmnpqrt", "org_1", "Other", "Other",
                    DrivePermission::edit};
  m.setProxyFoldersEnabled(true);
  m.setConnectedProxyMounts({{kStudio.id, "Studio (Proxies)"}, {other.id, "Other (Proxies)"}});
  m.setBusyDriveIds({kStudio.id});

  m.setProxyFoldersEnabled(false);
  // The first in the map's order is busy: nothing is tried while it is.
  for (int poll = 0; poll < 3; ++poll) {
    QCoreApplication::processEvents();
    ASSERT_EQ(clock_->pendingWaits(), 1u);
    clock_->advance(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(logged("proxies_disconnect_failed"), 0u);
  m.setBusyDriveIds({});
  clock_->advance(std::chrono::milliseconds(100));
  // Both fail with the stand-in tool; each is tried once, then it stops.
  ASSERT_TRUE(
      pump([&] { return logged("proxies_disconnect_failed") == 2u && m.busyDriveIds().empty(); }));
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(logged("proxies_disconnect_failed"), 2u);
  EXPECT_EQ(m.connectedProxyMounts().size(), 2u);
  EXPECT_EQ(m.driveAlerts().at(kStudio.id).title, "Couldn't turn off Studio (Proxies)");
  EXPECT_EQ(m.activeOperations(), 0);
  EXPECT_EQ(clock_->pendingWaits(), 0u);

  // Switched on again while waiting for a busy Drive: nothing is unmounted.
  m.setBusyDriveIds({kStudio.id});
  m.setProxyFoldersEnabled(true);
  m.setProxyFoldersEnabled(false);
  m.setProxyFoldersEnabled(true);
  m.setBusyDriveIds({});
  clock_->advance(std::chrono::milliseconds(100));
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(logged("proxies_disconnect_failed"), 2u);
}

}  // namespace
}  // namespace varnel
