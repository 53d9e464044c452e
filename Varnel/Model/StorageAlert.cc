/*
 * Maps failures carried as exception_ptr to StorageAlert values: a title, a detail, an optional
 * technical line and an optional action. from rethrows the error and picks the alert by its type
 * and, for client errors, by kind. The mount, remount and unmount variants first look for tool
 * time-outs or known phrases in the technical text. fullText builds that technical line, following
 * underlying errors, and every alert that carries details reuses it.
 */
#include "Varnel/Model/StorageAlert.h"

#include <cctype>
#include <nlohmann/json.hpp>
#include <string_view>
#include <system_error>

#include "Shared/Base/Error.h"
#include "Shared/Credentials/CredentialFileError.h"
#include "Shared/Records/StorageClientError.h"
#include "Shared/Support/Configuration.h"
#include "Varnel/Model/SystemTool.h"

namespace varnel {
namespace {

using ErrorKind = StorageClientError::Kind;

// How the mount helper's refusal of a Drive whose lock a daemon of it still
// holds begins, after the volume's step.
constexpr char kStillServedText[] = "the Drive is still served by an earlier mount";

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// Writes a client error as its kind's name, with the message quoted and, for server errors, the
// status: for example server(status: 503, message: "busy").
std::string clientErrorText(const StorageClientError& e) {
  switch (e.kind()) {
    case ErrorKind::authentication: return "authentication(" + quoted(e.message()) + ")";
    case ErrorKind::conflict: return "conflict(" + quoted(e.message()) + ")";
    case ErrorKind::unsupported: return "unsupported(" + quoted(e.message()) + ")";
    case ErrorKind::server:
      return "server(status: " + std::to_string(e.status()) + ", message: " + quoted(e.message()) +
             ")";
    case ErrorKind::offline: return "offline";
    case ErrorKind::unauthorized: return "unauthorized";
    case ErrorKind::interrupted: return "interrupted";
    case ErrorKind::invalidResponse: return "invalidResponse";
  }
  // Reached only by a kind value outside the listed ones.
  return "unknown";
}

// A tool's error output ends with a line break and may run over several
// lines; the technical line is one line, its lines joined by "; ".
std::string oneLine(const std::string& words) {
  // Example: "bad\n  volume \r\n" gives "bad; volume". Each line is trimmed at both ends, and
  // blank lines are dropped.
  std::string line;
  std::size_t start = 0;
  while (start < words.size()) {
    std::size_t end = words.find_first_of("\r\n", start);
    if (end == std::string::npos) end = words.size();
    std::string part = words.substr(start, end - start);
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.back()))) part.pop_back();
    // The leading trim takes only spaces and tabs, while the trailing trim above takes any
    // whitespace.
    const std::size_t text = part.find_first_not_of(" \t");
    part.erase(0, text == std::string::npos ? part.size() : text);
    if (!part.empty()) line += (line.empty() ? "" : "; ") + part;
    // Stepping one past the break means "\r\n" yields an empty part between the two characters,
    // which the check above drops.
    start = end + 1;
  }
  return line;
}

// The error's own words, then its code: an errno where the system gave
// one, which is what a Linux user can look up.
std::string wordsAndCode(const std::string& words, bool isErrno, std::int64_t code) {
  // Example: words "Busy" with a non-errno code 7 become "Busy · code 7".
  return oneLine(words) + " \u00b7 " + (isErrno ? "errno " : "code ") + std::to_string(code);
}

std::string errorText(const Error& e) {
  std::string text =
      wordsAndCode(e.description(), dynamic_cast<const PosixError*>(&e) != nullptr, e.errorCode());
  // Each underlying error is rendered by fullText in turn, so a chain of errors nests as repeated
  // "(underlying: ...)" groups.
  if (e.underlying()) text += " (underlying: " + StorageAlert::fullText(e.underlying()) + ")";
  return text;
}

// Used for failures that clear up by themselves. The detail ends by saying the operation retries
// on its own, and the action offered is retry.
StorageAlert retryLater(std::string title, const std::string& detailStart,
                        const std::string& operation) {
  return {std::move(title), detailStart + operation + " will retry on its own.", std::nullopt,
          StorageAlert::Action::retry};
}

// Used when the answer's format was not understood, whether the client reported invalidResponse or
// a DecodingError or JSON library exception was thrown. It offers no action.
StorageAlert outOfStep(const std::exception_ptr& error, const std::string& operation) {
  return {"This app is out of step with Varnel",
          "The service replied in a format this version doesn't understand, so " + operation +
              " failed. Updating " + appDisplayName() + " should fix it.",
          StorageAlert::fullText(error), std::nullopt};
}

StorageAlert fromClientError(const StorageClientError& e, const std::exception_ptr& error,
                             const std::string& operation) {
  switch (e.kind()) {
    case ErrorKind::conflict:
    // These kinds show the server's message as the title, with an empty detail and no action.
    case ErrorKind::unsupported: return {e.message(), "", std::nullopt, std::nullopt};
    case ErrorKind::server:
      return {"Varnel couldn't complete that", e.message(),
              "HTTP " + std::to_string(e.status()) + " \u00b7 " + StorageAlert::fullText(error),
              StorageAlert::Action::retry};
    case ErrorKind::offline:
      return retryLater("Can't reach Varnel",
                        "This computer is offline or the service is unreachable. Anything "
                        "already mounted keeps working, and ",
                        operation);
    case ErrorKind::unauthorized:
      return {"Your session expired",
              "Sign in again to see your Drives. Nothing waiting to upload is lost.", std::nullopt,
              StorageAlert::Action::signIn};
    case ErrorKind::interrupted:
      return retryLater("The connection is too slow right now",
                        "A request to Varnel stalled or dropped partway. Anything already "
                        "mounted keeps working, and ",
                        operation);
    case ErrorKind::invalidResponse: return outOfStep(error, operation);
    // Authentication falls through to the general alert below, with the technical text as its
    // details.
    case ErrorKind::authentication: break;
  }
  return {"Something went wrong " + operation, "", StorageAlert::fullText(error),
          StorageAlert::Action::retry};
}

// A mount or unmount tool that ran past its time-out and was stopped:
// nothing is known to hold the folder, the turn simply did not finish.
std::optional<StorageAlert> timedOutTurn(const std::exception_ptr& error, const std::string& turn,
                                         const std::string& driveName) {
  // Only a SystemToolTimeout yields an alert. Any other error returns nothing, so the caller goes
  // on with its own checks.
  try {
    std::rethrow_exception(error);
  } catch (const SystemToolTimeout&) {
    return StorageAlert{"Couldn't turn " + turn + " " + driveName,
                        "Turning it " + turn + " took too long, so " + appDisplayName() +
                            " stopped trying. Turn it " + turn + " again to try once more.",
                        StorageAlert::fullText(error), std::nullopt};
  } catch (...) {
    return std::nullopt;
  }
}

// The entry beneath a volume's folder that the mount helper refused to
// bring in, as the helper names it; nothing when it refused nothing.
std::optional<std::string> refusedEntry(const std::string& text) {
  // Example: "x: cannot bring notes.txt into the volume: denied" yields "notes.txt". An empty name
  // between the two markers, or a missing second marker, yields nothing.
  static constexpr std::string_view kBefore = "cannot bring ";
  static constexpr std::string_view kAfter = " into the volume: ";
  const std::size_t start = text.find(kBefore);
  if (start == std::string::npos) return std::nullopt;
  const std::size_t path = start + kBefore.size();
  const std::size_t end = text.find(kAfter, path);
  if (end == std::string::npos || end == path) return std::nullopt;
  return text.substr(path, end - path);
}

}  // namespace

// An empty pointer gives empty text. The named error types come before the general Error and
// std::exception clauses, because the first matching catch wins.
std::string StorageAlert::fullText(const std::exception_ptr& error) {
  if (!error) return "";
  try {
    std::rethrow_exception(error);
  } catch (const StorageClientError& e) {
    return clientErrorText(e);
  } catch (const CredentialFileError& e) {
    return e.description();
  } catch (const Error& e) {
    return errorText(e);
  } catch (const std::system_error& e) {
    // Only the generic and system categories count as errno values; codes of any other category
    // print as "code".
    const std::error_category& category = e.code().category();
    return wordsAndCode(e.what(),
                        category == std::generic_category() || category == std::system_category(),
                        e.code().value());
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// A CredentialFileError offers retry. Both kinds of decoding failure get the out-of-step alert.
// Anything else, including errors of no known type, ends at the general alert.
StorageAlert StorageAlert::from(const std::exception_ptr& error, const std::string& operation) {
  try {
    std::rethrow_exception(error);
  } catch (const StorageClientError& e) {
    return fromClientError(e, error, operation);
  } catch (const CredentialFileError&) {
    return {"Varnel can't use its saved sign-in on this computer",
            "The file that keeps you signed in could not be read or written.", fullText(error),
            Action::retry};
  } catch (const DecodingError&) {
    return outOfStep(error, operation);
  } catch (const nlohmann::json::exception&) {
    return outOfStep(error, operation);
  } catch (...) {
    // Nothing is dropped: any other failure gets the general alert below.
  }
  return {"Something went wrong " + operation, "", fullText(error), Action::retry};
}

// The checks run in order: a tool time-out first, then the final step's "File exists", then the
// still-served lock, and only after those the general alert.
StorageAlert StorageAlert::mountFailure(const std::exception_ptr& error,
                                        const std::string& driveName) {
  if (std::optional<StorageAlert> late = timedOutTurn(error, "on", driveName)) return *late;
  const std::string text = fullText(error);
  // Both phrases must appear; "File exists" alone does not pick this alert.
  if (text.find("Final mount step ended with error") != std::string::npos &&
      text.find("File exists") != std::string::npos) {
    return {driveName + " is already mounted by another Varnel app",
            "Turn it off there, then turn it on here.", text, std::nullopt};
  }
  // The Drive's lock, still held by a daemon of the Drive: no other copy of
  // the app is involved, and the helper's text names the process.
  if (text.find(kStillServedText) != std::string::npos) {
    return {driveName + " is still being served by an earlier mount",
            "A process that served it before is still running (Details say which). Wait for it "
            "to end, or end it, then turn " +
                driveName + " on again.",
            text, std::nullopt};
  }
  // The operation text completes the general title, for example "Something went wrong turning on
  // Photos".
  return from(error, "turning on " + driveName);
}

// Has no time-out check. The detail names the refused entry when the helper's text holds one;
// otherwise it says the serving program stopped.
StorageAlert StorageAlert::remountFailure(const std::exception_ptr& error,
                                          const std::string& driveName) {
  const std::string text = fullText(error);
  std::string detail;
  // The entry is shown exactly as the helper wrote it between its two fixed phrases.
  if (const std::optional<std::string> entry = refusedEntry(text)) {
    detail = "Its folder holds " + *entry + ", which can't be brought in. Move it out of the " +
             "folder (it is read-only while nothing is mounted on it: make it writable first); " +
             appDisplayName() + " keeps trying to mount " + driveName + " again.";
  } else {
    detail = "The program serving its folder had stopped. " + appDisplayName() +
             " keeps trying to mount it again.";
  }
  return {driveName + " could not be mounted again", detail, text, std::nullopt};
}

// Apart from a time-out, every failure gets the "still using it" alert whatever its type, with the
// full technical text.
StorageAlert StorageAlert::unmountFailure(const std::exception_ptr& error,
                                          const std::string& driveName) {
  if (std::optional<StorageAlert> late = timedOutTurn(error, "off", driveName)) return *late;
  return {"Couldn't turn off " + driveName,
          "Something on this computer is still using it. Close anything reading from that "
          "folder, then try again.",
          fullText(error), std::nullopt};
}

}  // namespace varnel
