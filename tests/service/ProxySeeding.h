#pragma once

#include <cstddef>
#include <string>

#include "tests/service/ServiceModel.h"

namespace varnel::service {

// Adds the folder `name` at the root of `driveId` holding `videos` video
// files ("clip-00001.mov" on), each of its own content version whose proxy
// is ready at the first request, its bytes generated from their offsets.
// For proxies-folder benchmarks and tests.
void seedReadyProxyFolder(ServiceModel& model, const std::string& driveId, const std::string& name,
                          std::size_t videos);

}  // namespace varnel::service
