// Every row of the error-to-alert mapping, the mount and unmount alerts and
// the equality the model's setters rely on.
#include "Varnel/Model/StorageAlert.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>
#include <system_error>

#include "Shared/Base/Error.h"
#include "Shared/Credentials/CredentialFileError.h"
#include "Shared/Records/StorageClientError.h"
#include "Varnel/Model/SystemTool.h"

namespace varnel {
namespace {

using Action = StorageAlert::Action;

// Wraps any exception value in an exception_ptr, the form the mapping functions take.
template <typename E>
std::exception_ptr err(E e) {
  return std::make_exception_ptr(std::move(e));
}

// Each case names an error kind and the whole alert it maps to: title, detail, technical line and
// action.
TEST(StorageAlert, EveryRowOfTheMapping) {
  const std::string op = "loading your Drives";
  const std::string retryTail = op + " will retry on its own.";
  // A credential-file error wrapping a PosixError. Its technical line is its own description(),
  // not the inner error's.
  const std::exception_ptr credential =
      err(CredentialFileError::unusable(err(PosixError(EACCES, "denied"))));
  const std::exception_ptr posix = err(PosixError(EIO, "disk"));
  struct Case {
    const char* name;
    std::exception_ptr error;
    StorageAlert expected;
  };
  // Conflict and unsupported show the message as the title, with nothing else. Offline and
  // interrupted end their detail with the operation "will retry on its own", and an expired
  // session asks to sign in. The two out-of-step errors have no action, since retrying won't help.
  // Authentication and any other error fall back to "Something went wrong" plus the operation,
  // with the error's full text.
  const Case cases[] = {
      {"conflict",
       err(StorageClientError::conflict("Name taken")),
       {"Name taken", "", std::nullopt, std::nullopt}},
      {"unsupported",
       err(StorageClientError::unsupported("Not here")),
       {"Not here", "", std::nullopt, std::nullopt}},
      {"server",
       err(StorageClientError::server(503, "Busy")),
       {"Varnel couldn't complete that", "Busy",
        "HTTP 503 \u00b7 server(status: 503, message: \"Busy\")", Action::retry}},
      {"offline",
       err(StorageClientError::offline()),
       {"Can't reach Varnel",
        "This computer is offline or the service is unreachable. Anything already mounted keeps "
        "working, and " +
            retryTail,
        std::nullopt, Action::retry}},
      {"unauthorized",
       err(StorageClientError::unauthorized()),
       {"Your session expired",
        "Sign in again to see your Drives. Nothing waiting to upload is lost.", std::nullopt,
        Action::signIn}},
      {"interrupted",
       err(StorageClientError::interrupted()),
       {"The connection is too slow right now",
        "A request to Varnel stalled or dropped partway. Anything already mounted keeps "
        "working, and " +
            retryTail,
        std::nullopt, Action::retry}},
      {"credential file",
       credential,
       {"Varnel can't use its saved sign-in on this computer",
        "The file that keeps you signed in could not be read or written.",
        CredentialFileError::unusable(err(PosixError(EACCES, "denied"))).description(),
        Action::retry}},
      {"credential lock",
       err(CredentialFileError::lockTimedOut()),
       {"Varnel can't use its saved sign-in on this computer",
        "The file that keeps you signed in could not be read or written.",
        "The saved sign-in stayed locked by another process.", Action::retry}},
      {"invalid response",
       err(StorageClientError::invalidResponse()),
       {"This app is out of step with Varnel",
        "The service replied in a format this version doesn't understand, so " + op +
            " failed. Updating Varnel should fix it.",
        "invalidResponse", std::nullopt}},
      {"decoding",
       err(DecodingError("missing id")),
       {"This app is out of step with Varnel",
        "The service replied in a format this version doesn't understand, so " + op +
            " failed. Updating Varnel should fix it.",
        "decoding failed: missing id \u00b7 code 4864", std::nullopt}},
      {"authentication",
       err(StorageClientError::authentication("bad grant")),
       {"Something went wrong " + op, "", "authentication(\"bad grant\")", Action::retry}},
      {"anything else",
       posix,
       {"Something went wrong " + op, "", StorageAlert::fullText(posix), Action::retry}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StorageAlert::from(c.error, op), c.expected);
  }
  // A JSON library error is a decoding error too.
  try {
    // Parsing "{" throws, so the next line runs only if the parse unexpectedly succeeds.
    nlohmann::json parsed = nlohmann::json::parse("{");
    ADD_FAILURE() << parsed.dump();
  } catch (...) {
    // A parse error from nlohmann::json gets the same out-of-step title as DecodingError.
    EXPECT_EQ(StorageAlert::from(std::current_exception(), op).title,
              "This app is out of step with Varnel");
  }
}

// The technical line in the words of the system it runs on: the error's own
// words and its code, never another system's error domains.
TEST(StorageAlert, TheFullTextIsTheErrorsOwnWordsAndItsCode) {
  // The full text is the error's words, " · ", and then "errno N" for errno-based errors or "code
  // N" for others. The kind of error picks the word: a SystemToolError carrying ENOTEMPTY still
  // shows "code".
  struct Case {
    const char* name;
    std::exception_ptr error;
    std::string text;
  };
  // A tool's trailing line break is dropped. Its lines are trimmed, empty ones dropped, and the
  // rest joined with "; ", so "fusermount3: busy\r\n  try again\n\n" becomes "fusermount3: busy;
  // try again".
  const Case cases[] = {
      {"errno", err(PosixError(EROFS)), "Read-only file system \u00b7 errno 30"},
      {"errno with what was done", err(PosixError(EROFS, "saving the settings")),
       "Read-only file system (saving the settings) \u00b7 errno 30"},
      {"system error", err(std::system_error(EACCES, std::generic_category(), "opening x")),
       "opening x: Permission denied \u00b7 errno 13"},
      {"other code", err(SystemToolError(1, "fusermount3: not mounted")),
       "fusermount3: not mounted \u00b7 code 1"},
      {"a tool's line with its line break",
       err(SystemToolError(ENOTEMPTY, "Directory not empty (nothing is mounted on /m)\n")),
       "Directory not empty (nothing is mounted on /m) \u00b7 code 39"},
      {"a tool's lines", err(SystemToolError(1, "fusermount3: busy\r\n  try again\n\n")),
       "fusermount3: busy; try again \u00b7 code 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StorageAlert::fullText(c.error), c.text);
    // The general mapping uses the same full text as its technical line for these errors.
    EXPECT_EQ(StorageAlert::from(c.error, "saving").technical, c.text);
  }
}

TEST(StorageAlert, MountAndUnmountFailures) {
  auto mountError = [](const std::string& text) { return err(PosixError(EIO, text)); };
  // The "already mounted by another app" alert needs both parts of this text: "Final mount step
  // ended with error:" and "File exists". The loop below shows either part alone gives an ordinary
  // failure.
  const std::exception_ptr held = mountError("Final mount step ended with error: File exists (17)");
  StorageAlert alreadyMounted = StorageAlert::mountFailure(held, "Design");
  EXPECT_EQ(alreadyMounted, (StorageAlert{"Design is already mounted by another Varnel app",
                                          "Turn it off there, then turn it on here.",
                                          StorageAlert::fullText(held), std::nullopt}));

  // The Drive's lock, held by a daemon of it: the words say what holds it,
  // never another app, whatever else the helper's line holds.
  const std::exception_ptr stillServed = err(SystemToolError(
      EEXIST,
      "cannot mount the volume: File exists (the Drive is still served by an earlier mount, in "
      "process 4321 (mount.twstorage))\n"));
  // An EEXIST tool error saying the Drive is still served by an earlier mount names that earlier
  // mount, not another app, and asks the user to wait for it or end it.
  EXPECT_EQ(StorageAlert::mountFailure(stillServed, "Design"),
            (StorageAlert{"Design is still being served by an earlier mount",
                          "A process that served it before is still running (Details say which). "
                          "Wait for it to end, or end it, then turn Design on again.",
                          StorageAlert::fullText(stillServed), std::nullopt}));
  // The technical line keeps the process number and name, which is what "Details say which" points
  // to.
  EXPECT_NE(StorageAlert::fullText(stillServed).find("process 4321 (mount.twstorage)"),
            std::string::npos);

  // Either text alone is an ordinary failure of "turning on <name>".
  for (const char* text : {"File exists", "Final mount step ended with error: Busy"}) {
    SCOPED_TRACE(text);
    StorageAlert other = StorageAlert::mountFailure(mountError(text), "Design");
    EXPECT_EQ(other.title, "Something went wrong turning on Design");
    EXPECT_EQ(other.action, Action::retry);
  }
  // Through mountFailure, the operation in the offline retry sentence is "turning on" plus the
  // Drive's name.
  EXPECT_EQ(StorageAlert::mountFailure(err(StorageClientError::offline()), "Design").detail,
            "This computer is offline or the service is unreachable. Anything already mounted "
            "keeps working, and turning on Design will retry on its own.");

  // An unmount failure reads the same whatever the error, even an expired session or going
  // offline: the same title and detail, no action, and the error's full text.
  for (const std::exception_ptr& e :
       {held, err(StorageClientError::unauthorized()), err(StorageClientError::offline())}) {
    StorageAlert off = StorageAlert::unmountFailure(e, "Design");
    EXPECT_EQ(off.title, "Couldn't turn off Design");
    EXPECT_EQ(off.detail,
              "Something on this computer is still using it. Close anything reading from that "
              "folder, then try again.");
    EXPECT_EQ(off.technical, StorageAlert::fullText(e));
    EXPECT_EQ(off.action, std::nullopt);
  }
}

// The host's own try to mount a volume again after its daemon died says
// so, whatever failed; when the helper refused an entry beneath the folder
// (as it names it: "cannot bring <path> into the volume: <why>"), the
// detail names that entry and says to move it out. The technical line is
// the error's full text, as for any mount.
TEST(StorageAlert, AFailedRemountSaysWhatToMoveOutOfTheFolder) {
  const std::string retries = "Varnel keeps trying to mount Design again.";
  const struct {
    const char* what;
    std::exception_ptr error;
    std::string detail;
  } cases[] = {
      {"a named pipe",
       err(SystemToolError(EOPNOTSUPP,
                           "cannot bring /home/ana/Varnel/Design/left.pipe into the volume: a "
                           "named pipe\n")),
       "Its folder holds /home/ana/Varnel/Design/left.pipe, which can't be brought in. Move it "
       "out of the folder (it is read-only while nothing is mounted on it: make it writable "
       "first); " +
           retries},
      {"deeper down, a name with spaces",
       err(SystemToolError(EACCES,
                           "cannot bring /home/ana/Varnel/Design/Old cuts/a b.mov into the "
                           "volume: it cannot be read")),
       "Its folder holds /home/ana/Varnel/Design/Old cuts/a b.mov, which can't be brought in. "
       "Move it out of the folder (it is read-only while nothing is mounted on it: make it "
       "writable first); " +
           retries},
      {"another failure of the helper", err(SystemToolError(5, "mount refused for the test\n")),
       "The program serving its folder had stopped. Varnel keeps trying to mount it again."},
      {"the helper's time-out",
       err(SystemToolTimeout("/usr/lib/varnel/mount.twstorage", std::chrono::seconds(60))),
       "The program serving its folder had stopped. Varnel keeps trying to mount it again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A path is taken from "cannot bring <path> into the volume: <why>", with spaces kept. Any
    // other tool failure, and a time-out, get the generic detail that the serving program had
    // stopped.
    const StorageAlert alert = StorageAlert::remountFailure(c.error, "Design");
    EXPECT_EQ(alert.title, "Design could not be mounted again");
    EXPECT_EQ(alert.detail, c.detail);
    EXPECT_EQ(alert.technical, StorageAlert::fullText(c.error));
    EXPECT_EQ(alert.action, std::nullopt);
  }
}

// A tool stopped at its time-out: the turn did not finish, and nothing is
// said to hold the folder.
TEST(StorageAlert, ATurnStoppedAtItsTimeOutSaysSo) {
  // The technical line names the tool by its file name, not its full path, with ETIMEDOUT as its
  // code.
  const std::exception_ptr late =
      err(SystemToolTimeout("/usr/bin/fusermount3", std::chrono::seconds(30)));
  const std::string technical =
      "fusermount3 did not finish within 30 seconds, so it was stopped. "
      "\u00b7 code " +
      std::to_string(ETIMEDOUT);
  struct Case {
    StorageAlert alert;
    StorageAlert expected;
  };
  // A time-out gets its own detail for turning on and for turning off, and no action.
  const Case cases[] = {
      {StorageAlert::mountFailure(late, "Design"),
       {"Couldn't turn on Design",
        "Turning it on took too long, so Varnel stopped trying. Turn it on again to try once more.",
        technical, std::nullopt}},
      {StorageAlert::unmountFailure(late, "Design"),
       {"Couldn't turn off Design",
        "Turning it off took too long, so Varnel stopped trying. Turn it off again to try once "
        "more.",
        technical, std::nullopt}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.alert, c.expected);
}

// Changing any one of the four fields breaks equality. An empty technical string is not the same
// as no technical line.
TEST(StorageAlert, EqualityComparesAllFourFields) {
  const StorageAlert base{"T", "D", std::nullopt, std::nullopt};
  EXPECT_EQ(base, (StorageAlert{"T", "D", std::nullopt, std::nullopt}));
  EXPECT_NE(base, (StorageAlert{"T", "D", std::nullopt, Action::retry}));
  EXPECT_NE(base, (StorageAlert{"T", "D", std::string(), std::nullopt}));
  EXPECT_NE(base, (StorageAlert{"T", "d", std::nullopt, std::nullopt}));
  EXPECT_NE((StorageAlert{"T", "D", std::nullopt, Action::retry}),
            (StorageAlert{"T", "D", std::nullopt, Action::signIn}));
}

}  // namespace
}  // namespace varnel
