#pragma once

#include <memory>

#include "Shared/Client/APIClient.h"

namespace varnel {

// A new client for one volume: its own sessions (40 connections per host),
// its own refresh state, the shared credential file (with the one-time legacy
// migration) and the bundle's service address. Throws the credential file's
// error when it cannot be opened; nothing else is built then.
std::unique_ptr<APIClient> makeAPIClient();

}  // namespace varnel
