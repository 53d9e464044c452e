// The change rule of the model's properties, its two hooks and the Drive
// lookup.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <fstream>

#include "Shared/Records/StorageSettings.h"
#include "tests/Varnel/Model/AppModelFixture.h"

namespace varnel {
namespace {

using testing_support::AppModelFixture;

class AppModelStateTest : public AppModelFixture {};

// Both name fields are "Name <id>" in org_1, so two drives built with the same id and permission
// compare equal.
Drive driveNamed(const std::string& id, DrivePermission permission = DrivePermission::view) {
  return Drive{id, "org_1", "Name " + id, "Name " + id, permission};
}

// For one property: a spy on its signal, an assignment of the value it
// holds, and assignments of values that differ.
struct PropertyCase {
  const char* name;
  // Builds the spy only when called. The loop calls it after prime, so prime's own notification is
  // not counted.
  std::function<std::unique_ptr<QSignalSpy>(AppModel&)> spy;
  // Sets the value the same and differ steps are compared against.
  std::function<void(AppModel&)> prime;   // gives the property a first value
  std::function<void(AppModel&)> same;    // assigns an equal value
  std::function<void(AppModel&)> differ;  // assigns a different value
};

template <typename Signal>
std::function<std::unique_ptr<QSignalSpy>(AppModel&)> spyOn(Signal signal) {
  return [signal](AppModel& m) { return std::make_unique<QSignalSpy>(&m, signal); };
}

TEST_F(AppModelStateTest, EqualAssignmentsAreSilentAndDifferentOnesNotifyOnce) {
  AppModel& model = makeModel();
  const StorageAlert alert{"T", "D", std::nullopt, std::nullopt};
  const StorageNode node{"nod_1",
                         "drv_1",
                         std::nullopt,
                         StorageNodeKind::file,
                         "a",
                         1,
                         std::nullopt,
                         1,
                         Date::fromSecondsSince1970(1),
                         Date::fromSecondsSince1970(2),
                         true};
  // In each case, differ changes exactly one thing from prime: one permission, the order, the
  // e-mail, a map value, a node name, a date, an alert's action or its key.
  const std::vector<PropertyCase> cases = {
      {"drives (one permission differs)", spyOn(&AppModel::drivesChanged),
       [](AppModel& m) {
         m.setDrives({driveNamed("drv_1"), driveNamed("drv_2")});
       },
       [](AppModel& m) {
         m.setDrives({driveNamed("drv_1"), driveNamed("drv_2")});
       },
       [](AppModel& m) {
         m.setDrives({driveNamed("drv_1"), driveNamed("drv_2", DrivePermission::edit)});
       }},
      {"drives (order)", spyOn(&AppModel::drivesChanged),
       [](AppModel& m) {
         m.setDrives({driveNamed("drv_1"), driveNamed("drv_2")});
       },
       [](AppModel& m) {
         m.setDrives({driveNamed("drv_1"), driveNamed("drv_2")});
       },
       [](AppModel& m) {
         // The same two drives in reverse order count as a change, so drive lists are compared in
         // order.
         m.setDrives({driveNamed("drv_2"), driveNamed("drv_1")});
       }},
      {"drivesLoaded", spyOn(&AppModel::drivesLoadedChanged),
       [](AppModel& m) { m.setDrivesLoaded(false); }, [](AppModel& m) { m.setDrivesLoaded(false); },
       [](AppModel& m) { m.setDrivesLoaded(true); }},
      {"account (e-mail only)", spyOn(&AppModel::accountChanged),
       [](AppModel& m) {
         m.setAccount(AppModel::AccountProfile{"Ann", "a@x"});
       },
       [](AppModel& m) {
         m.setAccount(AppModel::AccountProfile{"Ann", "a@x"});
       },
       [](AppModel& m) {
         m.setAccount(AppModel::AccountProfile{"Ann", "b@x"});
       }},
      {"account (absent)", spyOn(&AppModel::accountChanged),
       [](AppModel& m) { m.setAccount(std::nullopt); },
       [](AppModel& m) { m.setAccount(std::nullopt); },
       [](AppModel& m) { m.setAccount(AppModel::AccountProfile{}); }},
      {"connectedMounts (map by key)", spyOn(&AppModel::connectedMountsChanged),
       [](AppModel& m) {
         m.setConnectedMounts({{"drv_1", "A"}, {"drv_2", "B"}});
       },
       [](AppModel& m) {
         // The same pairs given in another order are equal, because the map compares by key. Only
         // the value change for drv_2 below notifies.
         m.setConnectedMounts({{"drv_2", "B"}, {"drv_1", "A"}});
       },
       [](AppModel& m) {
         m.setConnectedMounts({{"drv_1", "A"}, {"drv_2", "C"}});
       }},
      {"trashedNodes", spyOn(&AppModel::trashedNodesChanged),
       [node](AppModel& m) { m.setTrashedNodes({node}); },
       [node](AppModel& m) { m.setTrashedNodes({node}); },
       [node](AppModel& m) {
         StorageNode renamed = node;
         renamed.name = "b";
         // Changing only the copied node's name is enough to make the node list differ.
         m.setTrashedNodes({renamed});
       }},
      {"lastPullAt", spyOn(&AppModel::lastPullAtChanged),
       [](AppModel& m) { m.setLastPullAt(Date::fromSecondsSince1970(10)); },
       [](AppModel& m) { m.setLastPullAt(Date::fromSecondsSince1970(10)); },
       [](AppModel& m) { m.setLastPullAt(Date::fromSecondsSince1970(11)); }},
      {"storageUsedBytes", spyOn(&AppModel::storageUsedBytesChanged),
       [](AppModel& m) { m.setStorageUsedBytes(5); }, [](AppModel& m) { m.setStorageUsedBytes(5); },
       [](AppModel& m) { m.setStorageUsedBytes(std::nullopt); }},
      {"refreshAlert (action only)", spyOn(&AppModel::refreshAlertChanged),
       [alert](AppModel& m) { m.setRefreshAlert(alert); },
       [alert](AppModel& m) { m.setRefreshAlert(alert); },
       [alert](AppModel& m) {
         StorageAlert withAction = alert;
         withAction.action = StorageAlert::Action::retry;
         // The alert differs from prime only in its retry action, which is part of the comparison.
         m.setRefreshAlert(withAction);
       }},
      {"driveAlerts", spyOn(&AppModel::driveAlertsChanged),
       [alert](AppModel& m) {
         m.setDriveAlerts({{"drv_1", alert}});
       },
       [alert](AppModel& m) {
         m.setDriveAlerts({{"drv_1", alert}});
       },
       [alert](AppModel& m) {
         // The same alert under another Drive id makes the map differ.
         m.setDriveAlerts({{"drv_2", alert}});
       }},
      {"busyDriveIds", spyOn(&AppModel::busyDriveIdsChanged),
       [](AppModel& m) { m.setBusyDriveIds({"drv_1"}); },
       [](AppModel& m) { m.setBusyDriveIds({"drv_1"}); },
       [](AppModel& m) {
         m.setBusyDriveIds({"drv_1", "drv_2"});
       }},
      {"pendingOperationCount", spyOn(&AppModel::pendingOperationCountChanged),
       [](AppModel& m) { m.setPendingOperationCount(3); },
       [](AppModel& m) { m.setPendingOperationCount(3); },
       [](AppModel& m) { m.setPendingOperationCount(4); }},
      {"retryAtByOperation", spyOn(&AppModel::retryAtByOperationChanged),
       [](AppModel& m) {
         m.setRetryAtByOperation({{"op_1", Date::fromSecondsSince1970(1)}});
       },
       [](AppModel& m) {
         m.setRetryAtByOperation({{"op_1", Date::fromSecondsSince1970(1)}});
       },
       [](AppModel& m) {
         m.setRetryAtByOperation({{"op_1", Date::fromSecondsSince1970(2)}});
       }},
      {"otherInstalledCopies", spyOn(&AppModel::otherInstalledCopiesChanged),
       [](AppModel& m) { m.setOtherInstalledCopies({"/opt/a"}); },
       [](AppModel& m) { m.setOtherInstalledCopies({"/opt/a"}); },
       [](AppModel& m) { m.setOtherInstalledCopies({"/opt/b"}); }},
  };
  for (const PropertyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // prime may notify or not; the spy is created after it, so that does not affect the counts.
    c.prime(model);
    std::unique_ptr<QSignalSpy> spy = c.spy(model);
    c.same(model);
    EXPECT_EQ(spy->count(), 0) << "an equal value notified";
    c.differ(model);
    EXPECT_EQ(spy->count(), 1);
    // Calling differ a second time assigns a value equal to the one now held, so the count must
    // stay at 1.
    c.differ(model);
    EXPECT_EQ(spy->count(), 1) << "the same new value notified again";
  }
}

// The mutate methods notify on every call, whether or not the callback changed the value.
TEST_F(AppModelStateTest, InPlaceChangesAlwaysNotify) {
  AppModel& m = makeModel();
  QSignalSpy busy(&m, &AppModel::busyDriveIdsChanged);
  m.mutateBusyDriveIds([](std::set<std::string>& ids) { ids.insert("drv_1"); });
  // Inserting an id that is already in the set changes nothing, yet it is still counted as the
  // second signal.
  m.mutateBusyDriveIds([](std::set<std::string>& ids) { ids.insert("drv_1"); });  // already there
  EXPECT_EQ(busy.count(), 2);
  QSignalSpy attempted(&m, &AppModel::revocationUnmountAttemptedDriveIdsChanged);
  // Clearing a set that is already empty still notifies once.
  m.mutateRevocationUnmountAttemptedDriveIds([](std::set<std::string>& ids) { ids.clear(); });
  EXPECT_EQ(attempted.count(), 1);
  QSignalSpy operations(&m, &AppModel::activeOperationsChanged);
  m.mutateActiveOperations([](std::int64_t& n) { ++n; });
  m.mutateActiveOperations([](std::int64_t& n) { --n; });
  // One increment and one decrement give two signals and leave the count at 0.
  EXPECT_EQ(operations.count(), 2);
  EXPECT_EQ(m.activeOperations(), 0);
}

TEST_F(AppModelStateTest, AccountNameFollowsIntoTheSettingsFile) {
  AppModel& m = makeModel();
  const std::filesystem::path settings = container_ / "settings.json";
  // The settings file holds a limit and an opt-out before the first sign-in, to show that storing
  // the name keeps the other keys.
  StorageSettings::save({12'000'000'000, false, std::nullopt}, settings);

  m.setAccount(AppModel::AccountProfile{"Ann", "a@x"});
  EXPECT_EQ(StorageSettings::load(settings),
            (StorageSettings::Values{12'000'000'000, false, "Ann"}));
  // Same name, another e-mail: the file is left alone.
  std::filesystem::remove(settings);
  m.setAccount(AppModel::AccountProfile{"Ann", "b@x"});
  // Only the name is stored, so a change of e-mail alone leaves the removed file absent.
  EXPECT_FALSE(std::filesystem::exists(settings));
  // Signed out: the name goes; an undecodable file becomes one without it.
  std::ofstream(settings) << "not json";
  m.setAccount(std::nullopt);
  // Signing out over a file that does not decode leaves a file that loads as default Values with
  // no name.
  EXPECT_EQ(StorageSettings::load(settings), StorageSettings::Values{});
}

TEST_F(AppModelStateTest, FirstConnectionIsRecordedOnce) {
  AppModel& m = makeModel();
  ASSERT_FALSE(m.hasConnectedDrive());
  m.setConnectedMounts({});
  // An empty map is not a connection, so the flag stays false.
  EXPECT_FALSE(m.hasConnectedDrive());
  m.mutateConnectedMounts([](AppModel::MountMap& mounts) { mounts["drv_1"] = "A"; });
  EXPECT_TRUE(m.hasConnectedDrive());
  // The first non-empty map sets the flag and persists it to defaults under hasConnectedDrive.
  EXPECT_TRUE(defaults_->value("hasConnectedDrive").toBool());
  m.mutateConnectedMounts([](AppModel::MountMap& mounts) { mounts["drv_2"] = "B"; });
  m.setConnectedMounts({});
  EXPECT_TRUE(m.hasConnectedDrive());
  // Emptying the map later keeps the flag, and the second Drive does not log again, so
  // first_drive_connected appears once.
  EXPECT_EQ(logged("first_drive_connected"), 1u);
}

TEST_F(AppModelStateTest, DriveLookupTakesTheFirstMatch) {
  AppModel& m = makeModel();
  Drive first = driveNamed("drv_1");
  Drive second = driveNamed("drv_1", DrivePermission::manage);
  m.setDrives({first, second});
  // Both drives share the id drv_1, and the lookup returns the first one in list order. An id with
  // no match gives nullopt.
  EXPECT_EQ(m.drive("drv_1"), first);
  EXPECT_EQ(m.drive("drv_9"), std::nullopt);
}

}  // namespace
}  // namespace varnel
