#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

namespace varnel {

// Fetches the feed and the archive over HTTPS (TLS verified; the system store
// plus an optional extra CA). Redirects are followed only to https.
class UpdateDownloader {
 public:
  // Bytes received so far and the total expected.
  using Progress = std::function<void(std::uint64_t received, std::uint64_t expected)>;

  explicit UpdateDownloader(std::optional<std::string> extraCAFile);

  // The feed's body. Throws UpdateError(feedFailed) on any failure, a status
  // other than 200 or a body over 1 MiB.
  std::string fetchFeed(const std::string& url, std::stop_token stop) const;

  // Writes exactly `length` bytes to `file` (created, never followed). More
  // bytes than that, a status other than 200 or a stall of 60 s fail with
  // UpdateError(downloadFailed) and remove the file.
  void downloadArchive(const std::string& url, std::uint64_t length,
                       const std::filesystem::path& file, const Progress& progress,
                       std::stop_token stop) const;

 private:
  std::optional<std::string> extraCAFile_;
};

}  // namespace varnel
