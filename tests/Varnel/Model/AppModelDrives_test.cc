// Loading the Drive list against the stand-in: two organizations, their
// Drives, the account and usage, what reaches the replica, and the
// all-or-nothing rule when one organization fails.
#include <gtest/gtest.h>

#include "Shared/Client/PathEncoding.h"
#include "Shared/Records/StorageClientError.h"
#include "tests/Varnel/Model/AppModelFixture.h"

namespace varnel {
namespace {

using testing_support::AppModelFixture;

// Both Design Drives share a name across two organizations, while Legal's name is unique; the
// expected mount folder names show that only the shared name gets its organization's name added,
// as in "Design (Alpha)".
const Drive kDesignA{"drv_1", "org_a", "Design", "Design", DrivePermission::edit};
const Drive kDesignB{"drv_2", "org_b", "Design", "Design", DrivePermission::view};
const Drive kLegal{"drv_3", "org_b", "Legal", "Legal", DrivePermission::manage};

class AppModelDrivesTest : public AppModelFixture {
 protected:
  void SetUp() override {
    AppModelFixture::SetUp();
    service::ServiceModel& s = service().model();
    s.accountDirectory().addOrganization("org_a", "Alpha");
    s.accountDirectory().addOrganization("org_b", "Beta");
    s.accountDirectory().setProfile({"Ann Example", "ann@example.com"});
    s.driveTree().addOrganization("org_a", {100, 1000});
    s.driveTree().addOrganization("org_b", {5, 50});
    for (const Drive& d : {kDesignA, kDesignB, kLegal}) s.driveTree().addDrive(d);
    storeCredentials();
  }

  // Keeps the method and target of each recorded request but drops any under /api/auth/ (rfind at
  // position 0 is a prefix test), so the expected sequences don't depend on token traffic.
  std::vector<std::string> apiTargets() {
    std::vector<std::string> targets;
    for (const service::RecordedRequest& r : service().requests()) {
      if (r.target.rfind("/api/auth/", 0) != 0) targets.push_back(r.method + " " + r.target);
    }
    return targets;
  }
};

TEST_F(AppModelDrivesTest, TwoOrganizationsLoadInOrder) {
  AppModel& m = makeModel();
  // Clearing after makeModel leaves only the requests of this refresh in the record.
  service().clearRequests();
  run(m.refreshDrives());

  EXPECT_EQ(m.drives(), (std::vector<Drive>{kDesignA, kDesignB, kLegal}));
  EXPECT_EQ(m.organizationIds(), (std::vector<std::string>{"org_a", "org_b"}));
  EXPECT_TRUE(m.drivesLoaded());
  EXPECT_TRUE(m.hasCredentials());
  EXPECT_EQ(m.lastRefreshedAt(), clock_->now());
  EXPECT_EQ(m.account(), (AppModel::AccountProfile{"Ann Example", "ann@example.com"}));
  // Usage is not added up: the last organization's pair is shown.
  EXPECT_EQ(m.storageUsedBytes(), 5);
  EXPECT_EQ(m.storageLimitBytes(), 50);
  EXPECT_EQ(m.mountFolderNames(),
            (AppModel::MountMap{
                {"drv_1", "Design (Alpha)"}, {"drv_2", "Design (Beta)"}, {"drv_3", "Legal"}}));
  EXPECT_FALSE(m.refreshAlert());
  EXPECT_EQ(m.activeOperations(), 0);

  // The order is fixed: the organization list, each organization's Drives in list order, the
  // account, then each organization's usage.
  EXPECT_EQ(apiTargets(), (std::vector<std::string>{
                              "GET /api/organizations",
                              "GET /api/organizations/org_a/storage/desktop/drives",
                              "GET /api/organizations/org_b/storage/desktop/drives",
                              "GET /api/account",
                              "GET /api/organizations/org_a/storage/usage",
                              "GET /api/organizations/org_b/storage/usage",
                          }));

  // What the extension reads back from the replica.
  AppReplicaStore& replica = *m.store();
  for (const Drive& d : {kDesignA, kDesignB, kLegal}) {
    SCOPED_TRACE(d.id);
    // The replica keeps one metadata entry per Drive for its permission and one for its revoked
    // flag, both keyed by the Drive's identifier.
    EXPECT_EQ(replica.connection().metadataValue("permission:" + d.id), toText(d.permission));
    EXPECT_EQ(replica.connection().metadataValue("revoked:" + d.id), "0");
  }
  EXPECT_EQ(replica.health().storageUsage("org_a"), (ReplicaDriveHealth::StorageUsage{100, 1000}));
  EXPECT_EQ(replica.health().storageUsage("org_b"), (ReplicaDriveHealth::StorageUsage{5, 50}));
  EXPECT_EQ(std::filesystem::exists(container_ / "settings.json"), true)
      << "the account name is kept for conflicted copies";
}

TEST_F(AppModelDrivesTest, OneOrganizationFailingKeepsThePreviousList) {
  AppModel& m = makeModel();
  run(m.refreshDrives());
  ASSERT_EQ(m.drives().size(), 3u);

  // The first organization's answer changes, the second one fails.
  service().model().driveTree().addDrive({"drv_4", "org_a", "New", "New", DrivePermission::edit});
  // Only the next request to the second organization's Drives answers 500, and the message inside
  // the error body becomes the text of the server error.
  service().faults().failNext(1, 500, R"({"error":{"message":"Database busy"}})",
                              "/api/organizations/org_b/storage/desktop/drives");
  run(m.refreshDrives());

  // drv_4 from the first organization's successful answer is not taken: one failing organization
  // throws away the whole run.
  EXPECT_EQ(m.drives(), (std::vector<Drive>{kDesignA, kDesignB, kLegal}));
  EXPECT_TRUE(m.drivesLoaded());
  ASSERT_TRUE(m.refreshAlert());
  EXPECT_EQ(
      *m.refreshAlert(),
      StorageAlert::from(std::make_exception_ptr(StorageClientError::server(500, "Database busy")),
                         "loading your Drives"));
  EXPECT_EQ(logged("drive_refresh_failed code=server_500"), 1u);
  EXPECT_EQ(m.activeOperations(), 0);

  // The next load that succeeds takes the new list and clears the alert.
  run(m.refreshDrives());
  EXPECT_EQ(m.drives().size(), 4u);
  EXPECT_FALSE(m.refreshAlert());
}

TEST_F(AppModelDrivesTest, RefusedAfterSignInShowsTheRejectedAccountAlert) {
  struct Case {
    bool afterSignIn;
    bool alert;
  };
  // Each case is {afterSignIn, alert}: only a refusal right after a sign-in raises the action
  // alert and logs the bootstrap failure.
  for (const Case& c : {Case{false, false}, Case{true, true}}) {
    SCOPED_TRACE(c.afterSignIn);
    AppModel& m = makeModel();
    run(m.refreshDrives());
    ASSERT_TRUE(m.drivesLoaded());
    m.setDriveAlerts({{"drv_1", StorageAlert{"x", "", std::nullopt, std::nullopt}}});
    // Refused on the first attempt and again after the client renewed the token.
    service().faults().failNext(2, 401, "", "/api/organizations");
    // Whether or not it follows a sign-in, a refusal drops the list, the account, the
    // organizations, the Drive alerts and the credentials.
    run(m.refreshDrives(c.afterSignIn));

    EXPECT_TRUE(m.drives().empty());
    EXPECT_FALSE(m.drivesLoaded());
    EXPECT_FALSE(m.account());
    EXPECT_TRUE(m.organizationIds().empty());
    EXPECT_TRUE(m.driveAlerts().empty());
    EXPECT_FALSE(m.hasCredentials());
    EXPECT_FALSE(m.refreshAlert());
    EXPECT_EQ(m.actionAlert().has_value(), c.alert);
    if (c.alert) {
      EXPECT_EQ(*m.actionAlert(),
                (StorageAlert{"Signed in, but Varnel rejected the account",
                              "The sign-in completed and the service turned the token away. Try "
                              "signing in again.",
                              std::nullopt, StorageAlert::Action::signIn}));
    }
    EXPECT_EQ(logged("oauth_api_bootstrap_failed reason=unauthorized"), c.alert ? 1u : 0u);
    EXPECT_EQ(m.activeOperations(), 0);
    // Resetting the model makes each case start from a fresh model with no state left from the one
    // before.
    model_.reset();
  }
}

TEST_F(AppModelDrivesTest, OrganizationIdentifiersAreEncodedInRequestPaths) {
  // The identifier holds a slash, dot segments, a query mark and a fragment mark;
  // encodePathSegment gives the single encoded segment the request path must carry.
  const std::string odd = "org/../x?y#z";
  service().model().accountDirectory().addOrganization(odd, "Odd");
  service().model().driveTree().addOrganization(odd, {7, 70});
  const Drive oddDrive{"drv_9", odd, "Odd", "Odd", DrivePermission::view};
  service().model().driveTree().addDrive(oddDrive);
  AppModel& m = makeModel();
  service().clearRequests();
  run(m.refreshDrives());

  ASSERT_EQ(m.drives().size(), 4u);
  // The odd organization was added last, so its Drive ends the list and its usage pair of 7 is the
  // one shown.
  EXPECT_EQ(m.drives().back(), oddDrive);
  EXPECT_EQ(m.storageUsedBytes(), 7);
  const std::vector<std::string> targets = apiTargets();
  const std::string encoded = encodePathSegment(odd);
  EXPECT_NE(std::find(targets.begin(), targets.end(),
                      "GET /api/organizations/" + encoded + "/storage/desktop/drives"),
            targets.end());
  EXPECT_NE(std::find(targets.begin(), targets.end(),
                      "GET /api/organizations/" + encoded + "/storage/usage"),
            targets.end());
}

// With no organizations no per-organization request is made, yet the load still counts as done,
// with an empty list.
TEST_F(AppModelDrivesTest, AnAccountWithoutOrganizations) {
  service().model().accountDirectory().removeOrganization("org_a");
  service().model().accountDirectory().removeOrganization("org_b");
  AppModel& m = makeModel();
  service().clearRequests();
  run(m.refreshDrives());
  EXPECT_TRUE(m.drivesLoaded());
  EXPECT_TRUE(m.drives().empty());
  EXPECT_EQ(apiTargets(), (std::vector<std::string>{"GET /api/organizations", "GET /api/account"}));
}

TEST_F(AppModelDrivesTest, AnswersThatDoNotDecodeChangeNothing) {
  struct Case {
    const char* body;
    bool decodes;
  };
  // A Drive with the unknown permission "owner", a Drive without mountName and a body without
  // "drives" all fail to decode; an extra top-level key is ignored.
  const Case drives[] = {
      {R"({"drives":[{"id":"d","organizationId":"o","name":"n","mountName":"m","permission":"owner"}]})",
       false},
      {R"({"drives":[{"id":"d","organizationId":"o","name":"n","permission":"view"}]})", false},
      {R"({"items":[]})", false},
      {R"({"drives":[],"extra":1})", true},
  };
  for (const Case& c : drives) {
    SCOPED_TRACE(c.body);
    bool decoded = true;
    try {
      (void)AppModel::decodeDrives(c.body);
    } catch (const DecodingError&) {
      decoded = false;
    }
    EXPECT_EQ(decoded, c.decodes);
  }
  // An empty account object decodes to the default profile, usage needs limitBytes, and a negative
  // usedBytes passes through unchanged.
  EXPECT_EQ(AppModel::decodeAccount(R"({"account":{}})"), AppModel::AccountProfile{});
  EXPECT_THROW((void)AppModel::decodeAccount(R"({"profile":{}})"), DecodingError);
  EXPECT_THROW((void)AppModel::decodeUsage(R"({"usage":{"usedBytes":1}})"), DecodingError);
  EXPECT_EQ(AppModel::decodeUsage(R"({"usage":{"usedBytes":-3,"limitBytes":9}})").usedBytes, -3);
  const std::vector<AppModel::Organization> organizations =
      AppModel::decodeOrganizations(R"({"organizations":[{"id":"a","name":null},{"id":"b"}]})");
  ASSERT_EQ(organizations.size(), 2u);
  // A null name and a missing name both decode as an absent name.
  EXPECT_FALSE(organizations[0].name);

  // A Drive with an unknown permission: the whole run fails, nothing is listed.
  AppModel& m = makeModel();
  run(m.refreshDrives());
  ASSERT_EQ(m.drives().size(), 3u);
  // A status of 200 hands over the undecodable body as a successful answer for the first
  // organization.
  service().faults().failNext(1, 200, std::string(drives[0].body),
                              "/api/organizations/org_a/storage/desktop/drives");
  // With the list emptied first, the empty result after the failure shows that no Drive from the
  // partly decoded run was listed.
  m.setDrives({});
  run(m.refreshDrives());
  EXPECT_TRUE(m.drives().empty());
  ASSERT_TRUE(m.refreshAlert());
  // A decoding failure is shown with this title rather than as a server error.
  EXPECT_EQ(m.refreshAlert()->title, "This app is out of step with Varnel");
}

// The update-remount list leaves the user defaults only once a load has
// run the remount: a failed load keeps it for the next one.
TEST_F(AppModelDrivesTest, RemountListIsForgottenOnlyOnceConsumed) {
  // The list is stored in the user defaults before the model exists; the model picks it up when it
  // is made.
  UpdateRemountRecord(*defaults_).remember({"drv_1", "drv_3"});
  AppModel& m = makeModel();
  // Failing the organization list fails the whole load before any remount is attempted.
  service().faults().failNext(1, 500, "", "/api/organizations");
  run(m.refreshDrives());
  ASSERT_TRUE(m.refreshAlert());
  EXPECT_EQ(m.driveIdsToRemount(), (std::vector<std::string>{"drv_1", "drv_3"}));
  EXPECT_EQ(UpdateRemountRecord(*defaults_).stored().size(), 2u);

  // This load succeeds, so it runs the remount and only then is the stored key removed.
  run(m.refreshDrives());
  EXPECT_TRUE(m.driveIdsToRemount().empty());
  EXPECT_TRUE(UpdateRemountRecord(*defaults_).stored().empty());
  EXPECT_FALSE(defaults_->contains(UpdateRemountRecord::kKey));
  // Both were tried; these identifiers name no folder, so both failed.
  EXPECT_EQ(logged("update_drive_remounting"), 2u);
  EXPECT_EQ(m.driveAlerts().size(), 2u);
}

TEST_F(AppModelDrivesTest, UsageAndAccountFailuresOnlyLog) {
  AppModel& m = makeModel();
  run(m.refreshDrives());
  ASSERT_EQ(m.storageUsedBytes(), 5);

  // The second organization fails: the first one's pair stays shown.
  service().model().driveTree().setUsage("org_a", {-3, 900});
  service().faults().failNext(1, 500, "", "/api/organizations/org_b/storage/usage");
  run(m.refreshUsage());
  EXPECT_EQ(m.storageUsedBytes(), -3);
  EXPECT_EQ(m.storageLimitBytes(), 900);
  EXPECT_EQ(logged("usage_refresh_failed"), 1u);
  EXPECT_EQ(m.store()->health().storageUsage("org_a"), (ReplicaDriveHealth::StorageUsage{0, 900}))
      << "the replica stores a negative answer as 0";
  EXPECT_EQ(m.store()->health().storageUsage("org_b"), (ReplicaDriveHealth::StorageUsage{5, 50}));

  // An account answer that does not decode keeps the profile.
  service().faults().failNext(1, 200, R"({"profile":{}})", "/api/account");
  run(m.refreshAccount());
  EXPECT_EQ(m.account(), (AppModel::AccountProfile{"Ann Example", "ann@example.com"}));
  EXPECT_EQ(logged("account_profile_refresh_failed"), 1u);
  // Failures of usage and account only log: neither alert is raised.
  EXPECT_FALSE(m.refreshAlert());
  EXPECT_FALSE(m.actionAlert());
}

}  // namespace
}  // namespace varnel
