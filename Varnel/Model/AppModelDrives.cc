// Loading the account's organizations and their Drives. The list is
// all-or-nothing: it replaces the model's only when every organization has
// answered, so one failing organization never hides the others' Drives
// behind a half list.
#include <algorithm>

#include "Shared/Base/Error.h"
#include "Shared/Base/JsonFields.h"
#include "Shared/Client/PathEncoding.h"
#include "Shared/Records/StorageClientError.h"
#include "Varnel/Model/AppModel.h"
#include "Varnel/Model/DiagnosticCode.h"
#include "Varnel/Model/MountNames.h"

namespace varnel {
namespace {

using namespace json_fields;

const Json& requiredArray(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_array()) {
    throw DecodingError(std::string(key) + " must be an array");
  }
  return *it;
}

// Refused even after the client renewed the credentials: the user signs in.
bool isUnauthorized(const std::exception_ptr& error) {
  return StorageClientError::recoveryOf(error) == StorageClientError::Recovery::renewCredentials;
}

}  // namespace

std::vector<AppModel::Organization> AppModel::decodeOrganizations(const std::string& body) {
  const Json document = parse(body);
  requireObject(document, "organizations answer");
  std::vector<Organization> organizations;
  for (const Json& item : requiredArray(document, "organizations")) {
    requireObject(item, "organization");
    organizations.push_back({requiredString(item, "id"), optionalString(item, "name")});
  }
  return organizations;
}

std::vector<Drive> AppModel::decodeDrives(const std::string& body) {
  const Json document = parse(body);
  requireObject(document, "drives answer");
  std::vector<Drive> drives;
  for (const Json& item : requiredArray(document, "drives"))
    drives.push_back(Drive::fromJson(item));
  return drives;
}

void AppModel::noteDrivesLoadEnded(const std::exception_ptr& failure) {
  if (!failure ||
      StorageClientError::recoveryOf(failure) != StorageClientError::Recovery::retryLater) {
    // Loaded, or refused for a reason that another try would only repeat:
    // the user's Refresh or Try Again is the way on.
    drivesRetry_.reset();
    return;
  }
  // The service was not reached. The alert promises a load on its own;
  // the polling loop keeps that promise, more seldom the longer it fails.
  drivesRetry_.failed(clock_->monotonicNow());
}

bool AppModel::drivesRetryDue() const {
  return drivesRetry_.scheduled() && drivesLoadsUnderWay_ == 0 && hasCredentials_ && !signingIn_ &&
         drivesRetry_.elapsed(clock_->monotonicNow());
}

ModelTask<> AppModel::refreshDrives(bool afterSignIn) {
  mutateActiveOperations([](std::int64_t& n) { ++n; });
  ++drivesLoadsUnderWay_;
  std::exception_ptr failure;
  try {
    co_await refreshExtension();
    auto request = offMain([api = api_] { return api->send("/api/organizations", "GET"); });
    const std::string organizationsBody = co_await request;
    const std::vector<Organization> organizations = decodeOrganizations(organizationsBody);
    // Every successful organizations request proves the sign-in works:
    // pull failures recorded for authentication are cleared.
    if (replica_.valid()) {
      auto recover = offReplica([](const std::shared_ptr<AppReplicaStore>& store) {
        if (store) store->recordSignInRecovered();
      });
      co_await recover;
    }
    co_await refresh();

    std::vector<Drive> loaded;
    for (const Organization& organization : organizations) {
      const std::string path =
          "/api/organizations/" + encodePathSegment(organization.id) + "/storage/desktop/drives";
      auto drivesRequest = offMain([api = api_, path] { return api->send(path, "GET"); });
      const std::string body = co_await drivesRequest;
      std::vector<Drive> drives = decodeDrives(body);
      loaded.insert(loaded.end(), drives.begin(), drives.end());
    }
    setDrives(loaded);
    std::vector<std::string> ids;
    ids.reserve(organizations.size());
    for (const Organization& organization : organizations) ids.push_back(organization.id);
    setOrganizationIds(std::move(ids));

    co_await refreshAccount();
    co_await refreshUsage();

    if (replica_.valid()) {
      auto write = offReplica([loaded](const std::shared_ptr<AppReplicaStore>& store) {
        if (!store) return;
        for (const Drive& d : loaded) {
          // Read before the write: a Drive that becomes writable makes its
          // waiting operations due at once.
          const bool wasWritable = store->health().allowsWrites(d.id, std::nullopt);
          store->connection().transaction(
              [&] { store->health().writePermission(d.id, d.permission, wasWritable); });
        }
      });
      co_await write;
    }
    mutateRevocationUnmountAttemptedDriveIds([&](std::set<std::string>& attempted) {
      for (const Drive& d : loaded) attempted.erase(d.id);
    });
    std::map<std::string, std::string> names;
    for (const Organization& organization : organizations) {
      if (organization.name) {
        names[organization.id] = *organization.name;
      } else {
        names.erase(organization.id);
      }
    }
    setMountFolderNames(varnel::mountFolderNames(loaded, names));
    co_await restartDeadVolumes(loaded);
    reconcileMounts(loaded);
    setDrivesLoaded(true);
    co_await remountAfterUpdate(loaded);
    forgetRemountListIfConsumed();
    co_await refresh();
    co_await refreshCacheSize();
    setHasCredentials(true);
    setLastRefreshedAt(clock_->now());
    if (revocationUnmountAttemptedDriveIds_.empty()) setRefreshAlert(std::nullopt);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (isUnauthorized(failure)) {
      setDrives({});
      setDrivesLoaded(false);
      setAccount(std::nullopt);
      setOrganizationIds({});
      setDriveAlerts({});
      setHasCredentials(false);
      setRefreshAlert(std::nullopt);
      // Signed out in effect: no Drive is mounted again for it.
      remounts_.clear();
      followRemounts();
      if (afterSignIn) {
        setActionAlert(StorageAlert{
            "Signed in, but Varnel rejected the account",
            "The sign-in completed and the service turned the token away. Try signing in again.",
            std::nullopt, StorageAlert::Action::signIn});
        logger_.error("oauth_api_bootstrap_failed", {LogField::pub("reason", "unauthorized")});
      }
    } else {
      setRefreshAlert(StorageAlert::from(failure, "loading your Drives"));
      logger_.error("drive_refresh_failed", {LogField::pub("code", diagnosticCode(failure)),
                                             LogField::priv("error", describe(failure))});
    }
  }
  noteDrivesLoadEnded(failure);
  --drivesLoadsUnderWay_;
  mutateActiveOperations([](std::int64_t& n) { --n; });
}

}  // namespace varnel
