// The upload interface's wire format: paths with encoded identifiers,
// bodies without absent keys, and strict reply records.
#include "Shared/Client/UploadSessionMessages.h"

#include <gtest/gtest.h>

#include "Shared/Base/Error.h"
#include "Shared/Base/JsonFields.h"

namespace varnel::upload_messages {
namespace {

// Identifiers are encoded as path segments, and the drive ID as a query value.
TEST(UploadSessionMessages, IdentifiersAreEncodedWhereTheyEnterAPathOrQuery) {
  EXPECT_EQ(statusPath("org_1", "upl_1", "drv_1"),
            "/api/organizations/org_1/storage/uploads/upl_1?driveId=drv_1");
  // "/" and "?" in the upload ID become %2F and %3F while its dots stay, and "&" and "=" in the
  // drive ID become %26 and %3D.
  EXPECT_EQ(completePath("org", "../x?y", "d&e=f"),
            "/api/organizations/org/storage/uploads/..%2Fx%3Fy/complete?driveId=d%26e%3Df");
  EXPECT_EQ(copyPartsPath("org", "s/1", "d"),
            "/api/organizations/org/storage/uploads/s%2F1/copy-parts?driveId=d");
  EXPECT_EQ(partUrlsPath("org", "s", "d"),
            "/api/organizations/org/storage/uploads/s/part-urls?driveId=d");
  EXPECT_EQ(sourceChecksumPath("org", "s", "d"),
            "/api/organizations/org/storage/uploads/s/source-checksum?driveId=d");
  // A segment that is exactly ".." is encoded whole as %2E%2E, unlike the dots inside "..%2Fx%3Fy"
  // above.
  EXPECT_EQ(abortPath("org", "..", "d"),
            "/api/organizations/org/storage/uploads/%2E%2E/abort?driveId=d");
  // Node paths live under storage/desktop/nodes, not uploads; "#" becomes %23.
  EXPECT_EQ(nodePath("org", "nod#1", "d"),
            "/api/organizations/org/storage/desktop/nodes/nod%231?driveId=d");
  EXPECT_EQ(createPath("org"), "/api/organizations/org/storage/uploads");
}

// Optional fields that are unset are left out; set values, even zero, are kept.
TEST(UploadSessionMessages, BodiesLeaveAbsentValuesOut) {
  CreateRequest create;
  create.declaredSizeBytes = 0;
  create.driveId = "drv";
  create.idempotencyKey = "K";
  create.partNumbers = {1};
  create.targetNodeId = "nod";
  EXPECT_EQ(Json::parse(create.body()),
            Json::parse(R"({"declaredSizeBytes":0,"driveId":"drv","idempotencyKey":"K",
                            "partNumbers":[1],"targetNodeId":"nod"})"));
  // Bodies are dumped compactly, with no spaces anywhere.
  EXPECT_EQ(create.body().find(' '), std::string::npos) << "compact";
  // A nullopt checksum drops contentCrc64nvme entirely rather than sending null.
  EXPECT_EQ(Json::parse(completeBody({{1, "replay"}}, std::nullopt)),
            Json::parse(R"({"parts":[{"partNumber":1,"etag":"replay"}]})"));
  EXPECT_EQ(Json::parse(completeBody({{1, "a"}, {2, "b"}}, "AAAAAAAAAAA=")),
            Json::parse(R"({"parts":[{"partNumber":1,"etag":"a"},{"partNumber":2,"etag":"b"}],
                            "contentCrc64nvme":"AAAAAAAAAAA="})"));
  // Each copy triple maps to partNumber, offsetBytes and lengthBytes, in that order.
  EXPECT_EQ(Json::parse(copyBody("ver", {{2, 10, 10}, {3, 20, 5}})),
            Json::parse(R"({"sourceFileVersionId":"ver","parts":[
              {"partNumber":2,"offsetBytes":10,"lengthBytes":10},
              {"partNumber":3,"offsetBytes":20,"lengthBytes":5}]})"));
  EXPECT_EQ(Json::parse(partUrlsBody(101)), Json::parse(R"({"partNumbers":[101]})"));
}

TEST(UploadSessionMessages, RepliesDecodeStrictly) {
  // Unknown keys such as "extra" inside upload are tolerated.
  const StatusResponse status = StatusResponse::decode(
      R"({"upload":{"id":"u","state":"pending","extra":1},
          "uploadedParts":[{"etag":"e1","partNumber":1}]})");
  EXPECT_EQ(status.upload.state, "pending");
  EXPECT_EQ(status.uploadedParts, (std::vector<UploadedPart>{{"e1", 1}}));
  // A missing uploadedParts array is an error, not an empty list.
  EXPECT_THROW(StatusResponse::decode(R"({"upload":{"id":"u","state":"pending"}})"), DecodingError);
  // An absent or null crc64nvme decodes to an empty optional.
  EXPECT_FALSE(SourceChecksumResponse::decode("{}").crc64nvme);
  EXPECT_FALSE(SourceChecksumResponse::decode(R"({"crc64nvme":null})").crc64nvme);
  const CompleteResponse done =
      CompleteResponse::decode(R"({"file":{"fileVersionId":"v","nodeId":"n"}})");
  EXPECT_EQ(done.fileVersionId, "v");
  EXPECT_EQ(done.nodeId, "n");
  // An upload object alone does not satisfy CreateResponse.
  EXPECT_THROW(CreateResponse::decode(R"({"upload":{"id":"u","state":"pending"}})"), DecodingError);
}

}  // namespace
}  // namespace varnel::upload_messages
