// The model as Qt sees it: every property the views read is a Qt property
// with its change signal, and every change signal notifies the property
// of its name.
#include <gtest/gtest.h>

#include <QMetaMethod>
#include <QMetaProperty>
#include <QSignalSpy>
#include <string>

#include "tests/Varnel/Model/AppModelFixture.h"

namespace varnel {
namespace {

using testing_support::AppModelFixture;

// Uses the plain fixture with no changes.
class AppModelPropertiesTest : public AppModelFixture {};

TEST_F(AppModelPropertiesTest, EveryChangeSignalNotifiesThePropertyOfItsName) {
  const QMetaObject& meta = AppModel::staticMetaObject;
  int changeSignals = 0;
  // Starting at methodOffset skips the methods AppModel inherits from QObject, so only its own
  // signals are counted.
  for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
    const QMetaMethod method = meta.method(i);
    const std::string name = method.name().toStdString();
    if (method.methodType() != QMetaMethod::Signal || !name.ends_with("Changed")) continue;
    ++changeSignals;
    // statusChanged is counted but not matched to a property, since it covers the status kind,
    // title and detail.
    if (name == "statusChanged") continue;  // the status kind, title and detail
    // Strips the suffix, e.g. "drivesChanged" becomes "drives".
    const std::string property = name.substr(0, name.size() - std::string("Changed").size());
    SCOPED_TRACE(property);
    const int index = meta.indexOfProperty(property.c_str());
    ASSERT_NE(index, -1) << "no Qt property";
    const QMetaProperty each = meta.property(index);
    EXPECT_TRUE(each.isReadable());
    EXPECT_FALSE(each.isWritable()) << "only the model changes it";
    ASSERT_TRUE(each.hasNotifySignal());
    EXPECT_EQ(each.notifySignal().name().toStdString(), name);
  }
  // The total includes statusChanged, so adding or removing any change signal changes this number.
  EXPECT_EQ(changeSignals, 48);
}

TEST_F(AppModelPropertiesTest, WhatTheViewsReadIsAQtPropertyThatNotifies) {
  AppModel& model = makeModel();
  const QMetaObject& meta = AppModel::staticMetaObject;
  // Every property a view of Varnel/Views or Varnel/App reads.
  for (const char* name : {"drives",
                           "drivesLoaded",
                           "account",
                           "hasConnectedDrive",
                           "trashedNodes",
                           "connectedMounts",
                           "proxyFoldersEnabled",
                           "connectedProxyMounts",
                           "proxyFolders",
                           "unauthorizedMounts",
                           "activity",
                           "transfers",
                           "problems",
                           "retryAtByOperation",
                           "pendingOperationCount",
                           "pendingOperationCountByDrive",
                           "activeUploadCount",
                           "isOffline",
                           "cacheBytes",
                           "cacheLimitBytes",
                           "crashReportingEnabled",
                           "storageUsedBytes",
                           "storageLimitBytes",
                           "actionAlert",
                           "driveAlerts",
                           "refreshAlert",
                           "extensionRegistered",
                           "otherInstalledCopies",
                           "hasCredentials",
                           "busyDriveIds",
                           "remountingDriveIds",
                           "remountFailedDriveIds",
                           "activeOperations",
                           "signingIn",
                           "statusKind",
                           "statusTitle",
                           "statusDetail"}) {
    SCOPED_TRACE(name);
    const int index = meta.indexOfProperty(name);
    ASSERT_NE(index, -1) << "no Qt property";
    EXPECT_TRUE(meta.property(index).hasNotifySignal());
    // Reading through QObject::property calls the READ getter; an invalid QVariant means the
    // property or its type cannot be read through Qt.
    EXPECT_TRUE(model.property(name).isValid()) << "cannot be read through Qt";
  }

  // Read and followed through Qt, a property is the getter's value and its
  // signal.
  const QMetaProperty offline = meta.property(meta.indexOfProperty("isOffline"));
  // The spy follows the notify signal found through the meta-object, the same one a view binding
  // would follow.
  QSignalSpy notified(&model, offline.notifySignal());
  model.setIsOffline(true);
  EXPECT_EQ(notified.count(), 1);
  EXPECT_TRUE(offline.read(&model).toBool());
  const Drive drive{"drv_1", "org_1", "Studio", "Studio", DrivePermission::edit};
  model.setDrives({drive});
  // value<std::vector<Drive>> can only return the stored vector if the type is known to Qt's
  // metatype system.
  EXPECT_EQ(model.property("drives").value<std::vector<Drive>>(), std::vector<Drive>{drive});
  model.setBusyDriveIds({"drv_1"});
  EXPECT_EQ(model.property("busyDriveIds").value<std::set<std::string>>(),
            std::set<std::string>{"drv_1"});
}

}  // namespace
}  // namespace varnel
