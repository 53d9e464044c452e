#pragma once

#include <chrono>
#include <memory>

#include "Shared/Client/APIClient.h"

namespace varnel {

// A new client for one volume: its own sessions (40 connections per host),
// its own refresh state, the shared credential file (with the one-time legacy
// migration), the bundle's service address and request idle timeout. Throws
// the credential file's error when it cannot be opened; nothing else is built
// then.
std::unique_ptr<APIClient> makeAPIClient();

// A volume client's timeouts for a request idle timeout of `idle`: API
// requests and range reads wait that long, a token renewal no longer than
// its own 15 s.
APIClientOptions volumeClientOptions(std::chrono::seconds idle);

}  // namespace varnel
