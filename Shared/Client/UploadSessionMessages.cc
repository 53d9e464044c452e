/*
 * Builds the paths and JSON bodies of the upload-session requests and decodes their replies into
 * plain records. Each decoder parses the body, requires a top-level object and then pulls named
 * members through small helpers that throw DecodingError on a missing member or a wrong type. The
 * helpers for sessions, signed parts and uploaded parts are shared between replies. Every path is
 * built from uploadsPath or the node base, with each identifier encoded as one path segment and
 * the Drive identifier as a query value.
 */
#include "Shared/Client/UploadSessionMessages.h"

#include "Shared/Base/JsonFields.h"
#include "Shared/Client/PathEncoding.h"

namespace varnel::upload_messages {
namespace {

using namespace json_fields;

// `what` only names the document in the error when the body is not a JSON object; what parse
// throws on bad JSON passes through unchanged.
Json document(std::string_view body, std::string_view what) {
  Json json = parse(body);
  requireObject(json, what);
  return json;
}

// One helper checks both kinds: with `array` true the member must be a JSON array, otherwise a
// JSON object. For example, a missing "upload" member throws "expected an object for upload".
const Json& requiredMember(const Json& object, const char* key, bool array) {
  auto it = object.find(key);
  if (it == object.end() || (array ? !it->is_array() : !it->is_object())) {
    throw DecodingError(std::string("expected ") + (array ? "an array" : "an object") + " for " +
                        key);
  }
  return *it;
}

// Both the create reply and the status reply carry the session as an "upload" object holding the
// strings "id" and "state".
SessionHead sessionOf(const Json& json) {
  const Json& upload = requiredMember(json, "upload", false);
  return {requiredString(upload, "id"), requiredString(upload, "state")};
}

// Parts keep the order the reply lists them in. Every entry must be an object with an integer
// "partNumber" and a string "url"; one bad entry fails the whole decode.
std::vector<SignedPart> signedPartsOf(const Json& json) {
  std::vector<SignedPart> parts;
  for (const Json& entry : requiredMember(json, "partUrls", true)) {
    requireObject(entry, "signed part");
    parts.push_back({requiredInt64(entry, "partNumber"), requiredString(entry, "url")});
  }
  return parts;
}

// The array's key differs by reply: "uploadedParts" in a status reply, "parts" in a copy reply.
// Each entry needs a string "etag" and an integer "partNumber".
std::vector<UploadedPart> uploadedPartsOf(const Json& json, const char* key) {
  std::vector<UploadedPart> parts;
  for (const Json& entry : requiredMember(json, key, true)) {
    requireObject(entry, "uploaded part");
    parts.push_back({requiredString(entry, "etag"), requiredInt64(entry, "partNumber")});
  }
  return parts;
}

std::string uploadsPath(std::string_view organizationId) {
  return "/api/organizations/" + encodePathSegment(organizationId) + "/storage/uploads";
}

std::string sessionPath(std::string_view organizationId, std::string_view sessionId,
                        std::string_view action, std::string_view driveId) {
  // For organization "a/b", session "s1", action "/complete" and Drive "d&1", this gives
  // "/api/organizations/a%2Fb/storage/uploads/s1/complete?driveId=d%261".
  std::string path = uploadsPath(organizationId) + "/" + encodePathSegment(sessionId);
  // `action` is appended without encoding; in this file it is always one of the fixed literals
  // passed by the path builders below, each starting with "/" or empty.
  path.append(action);
  path.append("?driveId=").append(encodeQueryValue(driveId));
  return path;
}

}  // namespace

CreateResponse CreateResponse::decode(std::string_view body) {
  Json json = document(body, "upload session");
  return {sessionOf(json), signedPartsOf(json)};
}

StatusResponse StatusResponse::decode(std::string_view body) {
  Json json = document(body, "upload status");
  return {sessionOf(json), uploadedPartsOf(json, "uploadedParts")};
}

SignResponse SignResponse::decode(std::string_view body) {
  return {signedPartsOf(document(body, "part URLs"))};
}

CopyResponse CopyResponse::decode(std::string_view body) {
  return {uploadedPartsOf(document(body, "copied parts"), "parts")};
}

CompleteResponse CompleteResponse::decode(std::string_view body) {
  Json json = document(body, "completed upload");
  const Json& file = requiredMember(json, "file", false);
  return {requiredString(file, "fileVersionId"), requiredString(file, "nodeId")};
}

// Dates in the node object are read in ISO 8601 form.
NodeResponse NodeResponse::decode(std::string_view body) {
  Json json = document(body, "node");
  return {StorageNode::fromJson(requiredMember(json, "node", false), DateForm::iso8601)};
}

SourceChecksumResponse SourceChecksumResponse::decode(std::string_view body) {
  return {optionalString(document(body, "source checksum"), "crc64nvme")};
}

// The four required fields are always written, so an empty partNumbers list goes out as []. Each
// optional field is written only when it holds a value.
std::string CreateRequest::body() const {
  Json json = Json::object();
  json["declaredSizeBytes"] = declaredSizeBytes;
  json["driveId"] = driveId;
  json["idempotencyKey"] = idempotencyKey;
  json["partNumbers"] = partNumbers;
  if (targetNodeId) json["targetNodeId"] = *targetNodeId;
  if (baseMetadataVersion) json["baseMetadataVersion"] = *baseMetadataVersion;
  if (baseContentVersionId) json["baseContentVersionId"] = *baseContentVersionId;
  if (name) json["name"] = *name;
  if (parentNodeId) json["parentNodeId"] = *parentNodeId;
  return json.dump();
}

// Asks for one part at a time: part 3 gives {"partNumbers":[3]}.
std::string partUrlsBody(std::int64_t partNumber) {
  return Json{{"partNumbers", Json::array({partNumber})}}.dump();
}

// Each copied part becomes an object of part number, offset and length, in the order given.
std::string copyBody(std::string_view sourceFileVersionId, const std::vector<CopiedPart>& parts) {
  Json list = Json::array();
  for (const CopiedPart& part : parts) {
    list.push_back({{"partNumber", part.partNumber},
                    {"offsetBytes", part.offsetBytes},
                    {"lengthBytes", part.lengthBytes}});
  }
  return Json{{"sourceFileVersionId", std::string(sourceFileVersionId)}, {"parts", list}}.dump();
}

std::string sourceChecksumBody(std::string_view sourceFileVersionId) {
  return Json{{"sourceFileVersionId", std::string(sourceFileVersionId)}}.dump();
}

std::string completeBody(const std::vector<std::pair<std::int64_t, std::string>>& parts,
                         const std::optional<std::string>& crc64nvme) {
  Json list = Json::array();
  for (const auto& [number, etag] : parts) list.push_back({{"partNumber", number}, {"etag", etag}});
  Json json{{"parts", list}};
  if (crc64nvme) json["contentCrc64nvme"] = *crc64nvme;
  return json.dump();
}

std::string createPath(std::string_view organizationId) { return uploadsPath(organizationId); }

std::string statusPath(std::string_view organizationId, std::string_view sessionId,
                       std::string_view driveId) {
  // An empty action leaves the session resource itself: ".../uploads/s1?driveId=...".
  return sessionPath(organizationId, sessionId, "", driveId);
}

std::string partUrlsPath(std::string_view organizationId, std::string_view sessionId,
                         std::string_view driveId) {
  return sessionPath(organizationId, sessionId, "/part-urls", driveId);
}

std::string copyPartsPath(std::string_view organizationId, std::string_view sessionId,
                          std::string_view driveId) {
  return sessionPath(organizationId, sessionId, "/copy-parts", driveId);
}

std::string sourceChecksumPath(std::string_view organizationId, std::string_view sessionId,
                               std::string_view driveId) {
  return sessionPath(organizationId, sessionId, "/source-checksum", driveId);
}

std::string completePath(std::string_view organizationId, std::string_view sessionId,
                         std::string_view driveId) {
  return sessionPath(organizationId, sessionId, "/complete", driveId);
}

std::string abortPath(std::string_view organizationId, std::string_view sessionId,
                      std::string_view driveId) {
  return sessionPath(organizationId, sessionId, "/abort", driveId);
}

// Nodes sit under a different base than uploads: "/storage/desktop/nodes/", with the node
// identifier as a single encoded segment.
std::string nodePath(std::string_view organizationId, std::string_view nodeId,
                     std::string_view driveId) {
  return "/api/organizations/" + encodePathSegment(organizationId) + "/storage/desktop/nodes/" +
         encodePathSegment(nodeId) + "?driveId=" + encodeQueryValue(driveId);
}

}  // namespace varnel::upload_messages
