#pragma once

#include <string>

#include "tests/service/ServiceModel.h"

namespace varnel::service {

// What the demo's sample organization holds, for printing and for tests.
struct SampleOrganization {
  std::string organizationId;
  std::string driveId;
  std::string readOnlyDriveId;
};

// Seeds an organization with a writable Drive of a few folders and files
// whose content versions hold real bytes, and a view-only Drive.
SampleOrganization seedSampleOrganization(ServiceModel& model);

}  // namespace varnel::service
