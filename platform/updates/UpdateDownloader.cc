/*
 * Runs HTTPS GETs through libcurl for the update feed and the release archive along one shared
 * path. A Transfer record carries the byte limit, where the bytes go (a string for the feed, a
 * descriptor for the archive), the stop token and the progress callback. get() wires that record
 * to the write and progress callbacks. onData enforces the limit and records why it stopped, and
 * failure() turns that record and curl's result into one reason.
 */
#include "platform/updates/UpdateDownloader.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "Shared/Base/Concat.h"
#include "Shared/Base/FileDescriptor.h"
#include "Shared/Tls/TlsPolicy.h"
#include "platform/updates/UpdateError.h"

namespace varnel {
namespace {

// 1 << 20 is 1,048,576 bytes. The feed uses it as its expected size, so a longer body is cut off.
constexpr std::size_t kFeedLimit = 1 << 20;

// A connection not made in 30 s, or a download that moves no byte for a
// minute, has failed; a slow link that keeps moving never does.
constexpr std::chrono::seconds kConnectTimeout{30};
constexpr std::chrono::seconds kIdleTimeout{60};

struct Transfer {
  std::stop_token stop;
  const UpdateDownloader::Progress* progress = nullptr;
  std::uint64_t expected = 0;
  // The feed is collected in memory, the archive written to the file.
  std::string* body = nullptr;
  int fd = -1;
  std::uint64_t received = 0;
  // Set by onData so that failure() can tell its own aborts from curl's errors.
  bool tooLong = false;
  int writeErrno = 0;
};

std::size_t onData(char* data, std::size_t size, std::size_t n, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t bytes = size * n;
  // The check comes before the bytes are kept, so nothing beyond expected is stored. With expected
  // 1000 and 900 received, a 200-byte chunk is refused whole. Returning less than was offered
  // makes curl abort the transfer.
  if (transfer->received + bytes > transfer->expected) {
    transfer->tooLong = true;
    return 0;
  }
  if (transfer->body != nullptr) {
    transfer->body->append(data, bytes);
  } else {
    std::size_t done = 0;
    while (done < bytes) {
      ssize_t written = ::write(transfer->fd, data + done, bytes - done);
      if (written < 0) {
        if (errno == EINTR) continue;
        transfer->writeErrno = errno;
        return 0;
      }
      done += static_cast<std::size_t>(written);
    }
  }
  transfer->received += bytes;
  // The feed sets no progress, and an empty std::function is skipped.
  if (transfer->progress != nullptr && *transfer->progress) {
    (*transfer->progress)(transfer->received, transfer->expected);
  }
  return bytes;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero return makes curl abort with CURLE_ABORTED_BY_CALLBACK, which is how a stop request
  // ends a running transfer.
  return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
}

// Runs one GET; returns the curl result and fills `status`.
CURLcode get(const std::string& url, const std::optional<std::string>& extraCA, Transfer& transfer,
             long& status) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return CURLE_OUT_OF_MEMORY;
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Redirects stay on https: the policy allows no other protocol.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  const TlsPolicy tls(extraCA, kIdleTimeout, kConnectTimeout);
  tls.applyTo(h);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  // Without this, curl never calls the transfer-info callback, and a stop request would go
  // unnoticed.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  CURLcode result = curl_easy_perform(h);
  status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return result;
}

std::string failure(CURLcode result, long status, const Transfer& transfer) {
  // The callback's own reasons come first, since curl reports those aborts only as a generic write
  // error.
  if (transfer.tooLong) return "the server sent more bytes than expected";
  if (transfer.writeErrno != 0)
    return std::string("the download cannot be saved: ") + std::strerror(transfer.writeErrno);
  if (result == CURLE_ABORTED_BY_CALLBACK) return "cancelled";
  if (result != CURLE_OK) return curl_easy_strerror(result);
  // Reached when curl succeeded but the status was not 200, giving for example "the server
  // answered 404".
  return concat("the server answered ", std::to_string(status));
}

}  // namespace

UpdateDownloader::UpdateDownloader(std::optional<std::string> extraCAFile)
    : extraCAFile_(std::move(extraCAFile)) {}

std::string UpdateDownloader::fetchFeed(const std::string& url, std::stop_token stop) const {
  // Prefix test: rfind from position 0 can match only at the start.
  if (url.rfind("https://", 0) != 0) {
    throw UpdateError(UpdateError::feedFailed, "The update feed address is not https.");
  }
  std::string body;
  Transfer transfer;
  transfer.stop = stop;
  transfer.expected = kFeedLimit;
  transfer.body = &body;
  long status = 0;
  CURLcode result = get(url, extraCAFile_, transfer, status);
  if (result != CURLE_OK || status != 200) {
    throw UpdateError(
        UpdateError::feedFailed,
        concat("The update feed cannot be read: ", failure(result, status, transfer), "."));
  }
  return body;
}

void UpdateDownloader::downloadArchive(const std::string& url, std::uint64_t length,
                                       const std::filesystem::path& file, const Progress& progress,
                                       std::stop_token stop) const {
  // O_EXCL refuses a file already there and O_NOFOLLOW a link in its place, so nothing this call
  // did not create is written. Mode 0600 keeps the file to this user.
  FileDescriptor fd(
      ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    throw UpdateError(UpdateError::downloadFailed,
                      concat("The update cannot be saved: ", std::strerror(errno), "."));
  }
  Transfer transfer;
  transfer.stop = stop;
  transfer.expected = length;
  transfer.progress = &progress;
  transfer.fd = fd.get();
  long status = 0;
  CURLcode result = get(url, extraCAFile_, transfer, status);
  std::string problem;
  if (result != CURLE_OK || status != 200) {
    problem = failure(result, status, transfer);
  } else if (transfer.received != length) {
    problem = concat("the server sent ", std::to_string(transfer.received), " of ",
                     std::to_string(length), " bytes");
  } else if (::fsync(fd.get()) != 0 || fd.close() != 0) {
    problem = concat("the download cannot be saved: ", std::strerror(errno));
  }
  if (!problem.empty()) {
    std::error_code ignored;
    // Reached only after this call created the file, so the removal never deletes a file it did
    // not make.
    std::filesystem::remove(file, ignored);
    throw UpdateError(UpdateError::downloadFailed,
                      concat("The update cannot be downloaded: ", problem, "."));
  }
}

}  // namespace varnel
