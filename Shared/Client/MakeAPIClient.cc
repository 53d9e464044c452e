/*
 * Builds a volume's API client from the default session configuration, the service base URL and a
 * shared credential file, and derives that client's timeouts from one request idle timeout.
 */
#include "Shared/Client/MakeAPIClient.h"

#include <algorithm>

#include "Shared/Credentials/TarnWorksCredentialFile.h"
#include "Shared/Support/Configuration.h"

namespace varnel {

std::unique_ptr<APIClient> makeAPIClient() {
  SessionConfiguration configuration = SessionConfiguration::makeDefault();
  configuration.maxConnectionsPerHost = 40;
  const std::string& baseURL = serviceBaseURL();
  auto credentials = std::make_shared<TarnWorksCredentialFile>(std::nullopt, true);
  auto session = std::make_shared<HttpSession>(configuration);
  return std::make_unique<APIClient>(baseURL, std::move(credentials), std::move(session),
                                     volumeClientOptions(requestIdleTimeout()));
}

APIClientOptions volumeClientOptions(std::chrono::seconds idle) {
  APIClientOptions options;
  options.requestTimeout = idle;
  options.rangeReadTimeout = idle;
  // A short idle timeout also shortens token renewals, but a long one never stretches them past
  // the renewal's own default.
  options.tokenRequestTimeout = std::min(options.tokenRequestTimeout, idle);
  return options;
}

}  // namespace varnel
