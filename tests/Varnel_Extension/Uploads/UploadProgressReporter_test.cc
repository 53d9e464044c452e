// The uploaded-bytes figure of an upload's row: what it sums and when it is
// written.
#include "Varnel_Extension/Uploads/UploadProgressReporter.h"

#include <gtest/gtest.h>

#include "Shared/Replica/ReplicaStore.h"
#include "tests/Shared/Replica/ReplicaTestSupport.h"

namespace varnel::upload_progress_reporter_test {
namespace {

constexpr std::int64_t kMiB = 1048576;

class UploadProgressReporterTest : public testing_support::ReplicaFixture {
 protected:
  // The upload row starts at 999 MiB, like a figure left by an earlier attempt. The reporter takes
  // its time from now_, so each test moves the clock itself.
  void SetUp() override {
    ReplicaFixture::SetUp();
    seed(testing_support::makeNode("nod_a", "a.bin"));
    sql().execute(
        "INSERT INTO pending_operation(id, idempotency_key, drive_id, node_id, kind, payload, "
        "created_at, attempt_count, next_attempt_at) VALUES('op1', 'k', 'drv', 'nod_a', "
        "'replaceContent', X'7B7D', 0, 0, 0)");
    store().staging().insertUpload("op1", "/tmp/none", "staged", std::nullopt);
    store().staging().setUploadedBytes("op1", 999 * kMiB);
    reporter_ = std::make_unique<UploadProgressReporter>(store(), "op1", [this] { return now_; });
  }

  std::int64_t written() {
    return count("SELECT uploaded_bytes FROM upload WHERE operation_id = 'op1'");
  }
  // Moves the clock the reporter sees, in fractions of a second.
  void advance(double seconds) {
    now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::duration<double>(seconds));
  }

  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
  std::unique_ptr<UploadProgressReporter> reporter_;
};

TEST_F(UploadProgressReporterTest, TheFirstForcedWriteReplacesAnEarlierAttemptsFigure) {
  // Forced, so the 0 is written at once and replaces the 999 MiB.
  reporter_->addFinished(0, true);
  EXPECT_EQ(written(), 0);
}

// The trace runs as follows. 32 MiB are already finished, and parts 2 and 3 report 3 and 5 MiB
// after 0.8 s, so the total is 40 MiB but nothing is written yet. At 1.0 s the write happens.
// Finishing part 2 at 16 MiB gives 32 + 16 + 5 = 53 MiB. Dropping part 3 removes its 5 MiB,
// leaving 48 MiB.
TEST_F(UploadProgressReporterTest, BytesSentAreWrittenAtMostOnceASecondAndEndsAtOnce) {
  reporter_->addFinished(32 * kMiB, true);
  reporter_->partStarted(2);
  reporter_->partStarted(3);
  advance(0.4);
  reporter_->partSent(2, 3 * kMiB);
  advance(0.4);
  reporter_->partSent(3, 5 * kMiB);
  EXPECT_EQ(written(), 32 * kMiB) << "within the second: nothing written";
  EXPECT_EQ(reporter_->total(), 40 * kMiB);
  advance(0.2);
  reporter_->partSent(3, 5 * kMiB);
  EXPECT_EQ(written(), 40 * kMiB);

  reporter_->partFinished(2, 16 * kMiB);  // forced
  EXPECT_EQ(written(), 53 * kMiB);
  reporter_->partDropped(3);  // forced, lower than before
  EXPECT_EQ(written(), 48 * kMiB);
  // A late report of a part that left the wire changes nothing.
  advance(2);
  // Part 2 has already finished, so this report is ignored even though more than a second has
  // passed.
  reporter_->partSent(2, 16 * kMiB);
  EXPECT_EQ(written(), 48 * kMiB);
}

}  // namespace
}  // namespace varnel::upload_progress_reporter_test
