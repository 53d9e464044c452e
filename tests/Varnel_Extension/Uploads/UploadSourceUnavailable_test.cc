// What an upload fails with once the source version of an edited file is
// gone: retryable as a rule, and for a create at its tenth attempt a
// conflict after the change was kept in "Unsent Changes".
#include <gtest/gtest.h>

#include "Shared/Replica/ReplicaStore.h"
#include "Varnel_Extension/Uploads/UploadCoordinator.h"
#include "tests/Shared/Replica/StagingTestSupport.h"

namespace varnel::upload_source_unavailable_test {
namespace {

// Fails the test if anything is sent, because the error is built without any request.
class UnusedTransport : public StorageTransport {
 public:
  std::string send(std::string_view, std::string_view, std::optional<std::string>,
                   std::stop_token) override {
    ADD_FAILURE() << "nothing is sent";
    return {};
  }
};

class UploadSourceUnavailable : public testing_support::StagingFixture {
 protected:
  void SetUp() override {
    StagingFixture::SetUp();
    coordinator_ = std::make_unique<UploadCoordinator>(
        api_, store(), "org", nullptr, NetworkReadActivity::shared(),
        std::make_shared<HttpSession>(), UploadCoordinator::Options{});
  }

  // Each call makes a new file node from staged whole-file content and takes its queued operation.
  // The name includes the attempt count so that every case gets its own file. Only the returned
  // copy gets the attempt count; the queued row keeps its own.
  PendingOperation createFile(std::int64_t attemptCount) {
    const std::string name = "new" + std::to_string(attemptCount) + ".txt";
    StorageNode node = store().nodes().createItem(
        "drv_a", std::nullopt, name, StorageNodeKind::file, newWholeFile("new bytes").string());
    store().staging().markUploadReady(node.id);
    // Takes the first operation due within ten seconds; the caller must leave no other operation
    // queued.
    PendingOperation op = store().queue().dueOperations("drv_a", Date::now().adding(10)).at(0);
    op.attemptCount = attemptCount;
    return op;
  }

  // Counts only diagnostics in the upload category that have exactly this message.
  std::int64_t diagnosticsOfSource() {
    return count(
        "SELECT COUNT(*) FROM diagnostic WHERE category = 'upload' AND message = "
        "'The original content of an edited file is no longer available'");
  }

  UnusedTransport api_;
  std::unique_ptr<UploadCoordinator> coordinator_;
};

// Nine earlier attempts make this the tenth. At that point a create becomes a conflict: the file
// is kept among the unsent changes and one diagnostic is written. At eight earlier attempts it
// stays a retryable 404, with nothing kept and no diagnostic.
TEST_F(UploadSourceUnavailable, ACreateIsKeptAsUnsentAtItsTenthAttemptOnly) {
  struct Case {
    std::int64_t attemptCount;
    bool terminal;
  };
  for (const Case c : {Case{8, false}, Case{9, true}}) {
    SCOPED_TRACE(c.attemptCount);
    const PendingOperation op = createFile(c.attemptCount);
    const StorageClientError error = coordinator_->sourceUnavailableError("ver_gone", op);
    if (c.terminal) {
      EXPECT_EQ(error.kind(), StorageClientError::Kind::conflict);
      EXPECT_EQ(error.message(), "The original content of the edited file is no longer available.");
      EXPECT_EQ(unsentNames(), std::vector<std::string>{"new9.txt"});
      EXPECT_EQ(diagnosticsOfSource(), 1);
    } else {
      EXPECT_EQ(error.kind(), StorageClientError::Kind::server);
      EXPECT_EQ(error.status(), 404);
      EXPECT_EQ(error.message(),
                "The original content of the edited file is not available right now.");
      EXPECT_TRUE(unsentNames().empty());
      EXPECT_EQ(diagnosticsOfSource(), 0);
      // Clears the operation so that the next case's dueOperations(...).at(0) returns that case's
      // own create.
      sql().execute("DELETE FROM pending_operation");
    }
  }
}

TEST_F(UploadSourceUnavailable, AnEditIsNeverTerminalAndAFailedKeepStaysRetryable) {
  stagedEdit(testing_support::makeNode("fil_e", "edit.txt"));
  store().staging().markUploadReady("fil_e");
  PendingOperation edit = store().queue().dueOperations("drv_a", Date::now().adding(10)).at(0);
  // Even after 50 attempts an edit still gets the retryable 404.
  edit.attemptCount = 50;
  EXPECT_EQ(coordinator_->sourceUnavailableError("ver", edit).status(), 404);
  sql().execute("DELETE FROM pending_operation");

  const PendingOperation op = createFile(9);
  // A file is placed where the unsent folder belongs, so keeping the create there cannot succeed.
  testing_support::writeFile(store().staging().unsentRoot(), "a file where the folder belongs");
  // When the keep fails, the error stays a retryable server 404 and no diagnostic is written.
  const StorageClientError error = coordinator_->sourceUnavailableError("ver", op);
  EXPECT_EQ(error.kind(), StorageClientError::Kind::server);
  EXPECT_EQ(error.status(), 404);
  EXPECT_EQ(diagnosticsOfSource(), 0);
  // The staged local content is still there, so a later attempt can still send it.
  EXPECT_TRUE(std::filesystem::exists(store().staging().uploadSession(op.id)->localPath));
}

}  // namespace
}  // namespace varnel::upload_source_unavailable_test
