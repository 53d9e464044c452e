#pragma once

#include <cstddef>
#include <string>

#include "tests/service/ServiceModel.h"

namespace varnel::service {

// What the demo's sample organization holds, for printing and for tests.
struct SampleOrganization {
  std::string organizationId;
  std::string driveId;
  std::string readOnlyDriveId;
  // Set when a large file was asked for: its path in the Drive and its version.
  std::string largeFilePath;
  std::string largeFileVersionId;
};

// Seeds an organization with a writable Drive of a few folders and files
// whose content versions hold real bytes, and a view-only Drive. With
// `largeFileBytes` > 0 the writable Drive also holds "Large.bin" of that size
// at its root, every byte a function of its offset (for read benchmarks).
SampleOrganization seedSampleOrganization(ServiceModel& model, std::size_t largeFileBytes = 0);

// Adds the folder `name` at the root of `driveId` holding `files` small
// files ("file-00001.txt" on); with `folders` > 0 the files are spread over
// that many subfolders ("folder-001" on) instead, round-robin. For listing
// benchmarks: every file shares one content version of a few bytes.
void seedBulkFolder(ServiceModel& model, const std::string& driveId, const std::string& name,
                    std::size_t files, std::size_t folders = 0);

}  // namespace varnel::service
