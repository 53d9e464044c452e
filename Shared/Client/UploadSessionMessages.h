#pragma once

// The wire format of the multipart upload interface: request paths, request
// bodies and the records decoded from replies. Identifiers from the service
// (session, node, version) and the organization and Drive identifiers are
// percent-encoded where they enter a path or a query, so a value holding
// "/", "?", "&" or "#" can never reach another endpoint or parameter.
//
// Decoders parse a fresh document, ignore members they do not name and throw
// DecodingError for a missing required member or a value of the wrong type.
// Request bodies are compact JSON objects; absent values are left out.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Shared/Records/StorageNode.h"

namespace varnel::upload_messages {

struct SignedPart {
  std::int64_t partNumber = 0;
  std::string url;
  bool operator==(const SignedPart&) const = default;
};

struct UploadedPart {
  std::string etag;
  std::int64_t partNumber = 0;
  bool operator==(const UploadedPart&) const = default;
};

struct SessionHead {
  std::string id;
  std::string state;
};

struct CreateResponse {
  SessionHead upload;
  std::vector<SignedPart> partUrls;
  static CreateResponse decode(std::string_view body);
};

struct StatusResponse {
  SessionHead upload;
  std::vector<UploadedPart> uploadedParts;
  static StatusResponse decode(std::string_view body);
};

struct SignResponse {
  std::vector<SignedPart> partUrls;
  static SignResponse decode(std::string_view body);
};

struct CopyResponse {
  std::vector<UploadedPart> parts;
  static CopyResponse decode(std::string_view body);
};

struct CompleteResponse {
  std::string fileVersionId;
  std::string nodeId;
  static CompleteResponse decode(std::string_view body);
};

struct NodeResponse {
  StorageNode node;
  static NodeResponse decode(std::string_view body);
};

// The source-checksum reply: its "crc64nvme" text, absent or null when the
// service reports none.
struct SourceChecksumResponse {
  std::optional<std::string> crc64nvme;
  static SourceChecksumResponse decode(std::string_view body);
};

// What a create request says of the new content.
struct CreateRequest {
  std::int64_t declaredSizeBytes = 0;
  std::string driveId;
  std::string idempotencyKey;
  std::vector<std::int64_t> partNumbers;
  std::optional<std::string> targetNodeId;
  std::optional<std::int64_t> baseMetadataVersion;
  std::optional<std::string> baseContentVersionId;
  std::optional<std::string> name;
  std::optional<std::string> parentNodeId;
  std::string body() const;
};

struct CopiedPart {
  std::int64_t partNumber = 0;
  std::int64_t offsetBytes = 0;
  std::int64_t lengthBytes = 0;
};

std::string partUrlsBody(std::int64_t partNumber);
std::string copyBody(std::string_view sourceFileVersionId, const std::vector<CopiedPart>& parts);
std::string sourceChecksumBody(std::string_view sourceFileVersionId);
// `parts` as (part number, etag) in the order given; no checksum key when
// `crc64nvme` is absent.
std::string completeBody(const std::vector<std::pair<std::int64_t, std::string>>& parts,
                         const std::optional<std::string>& crc64nvme);

std::string createPath(std::string_view organizationId);
std::string statusPath(std::string_view organizationId, std::string_view sessionId,
                       std::string_view driveId);
std::string partUrlsPath(std::string_view organizationId, std::string_view sessionId,
                         std::string_view driveId);
std::string copyPartsPath(std::string_view organizationId, std::string_view sessionId,
                          std::string_view driveId);
std::string sourceChecksumPath(std::string_view organizationId, std::string_view sessionId,
                               std::string_view driveId);
std::string completePath(std::string_view organizationId, std::string_view sessionId,
                         std::string_view driveId);
std::string abortPath(std::string_view organizationId, std::string_view sessionId,
                      std::string_view driveId);
std::string nodePath(std::string_view organizationId, std::string_view nodeId,
                     std::string_view driveId);

}  // namespace varnel::upload_messages
