/*
 * Serves the bytes of file versions. A bearer route hands out a signed, expiring URL for a
 * version, and the open /content route checks that signature and sends the bytes, with support for
 * a single range. Content is tried from three sources in order: generated versions computed on the
 * fly, versions stored in files and read piece by piece, and in-memory strings. Only the in-memory
 * path honours the range-misbehaviour switches. Turning one on makes the first two decline and
 * leaves the reply to that path, where the switch bends the status, Content-Range, length or
 * pacing of the reply.
 */
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

#include "tests/service/ServiceRoutes.h"

namespace varnel::service {
namespace {

// An inclusive byte span clipped so that last never passes the final byte; first may still lie
// past the end, which callers answer with 416.
struct Range {
  std::int64_t first;
  std::int64_t last;  // inclusive, within the resource
};

// One "bytes=a-b" or "bytes=a-" range; anything else counts as no range.
std::optional<Range> parseRange(const std::string& header, std::int64_t size) {
  constexpr std::string_view kPrefix = "bytes=";
  // rfind from position 0 matches only a prefix at the very start.
  if (header.rfind(kPrefix, 0) != 0) return std::nullopt;
  std::string spec = header.substr(kPrefix.size());
  std::size_t dash = spec.find('-');
  // A suffix range such as "bytes=-500" (dash at 0) and any multi-range list are refused, so such
  // requests are served whole.
  if (dash == std::string::npos || dash == 0 || spec.find(',') != std::string::npos) {
    return std::nullopt;
  }
  try {
    // stoll throws on a missing number or overflow, which is caught below; it also stops at
    // trailing junk, so "bytes=5x-9" reads as 5-9.
    std::int64_t first = std::stoll(spec.substr(0, dash));
    // An open end means the final byte: for size 100, "bytes=10-" gives 10..99, and "bytes=10-500"
    // is clipped to 10..99 below. For size 0 an open end gives last -1, which fails the check
    // below.
    std::int64_t last = dash + 1 < spec.size() ? std::stoll(spec.substr(dash + 1)) : size - 1;
    if (first < 0 || last < first) return std::nullopt;
    return Range{first, std::min(last, size - 1)};
  } catch (...) {
    return std::nullopt;
  }
}

// A body without Content-Length, as a server streaming it would send.
void setChunked(httplib::Response& response, std::string body) {
  response.set_chunked_content_provider(
      "application/octet-stream", [body = std::move(body)](std::size_t, httplib::DataSink& sink) {
        // 64 KiB pieces; a failed write means the connection is gone and ends the provider with
        // false.
        constexpr std::size_t kChunk = 64 * 1024;
        for (std::size_t at = 0; at < body.size(); at += kChunk) {
          if (!sink.write(body.data() + at, std::min(kChunk, body.size() - at))) return false;
        }
        sink.done();
        return true;
      });
}

// The body in pieces of `piece` bytes, `gap` apart (cut short when the
// service stops), chunked.
void setPaced(httplib::Response& response, FaultSwitches& faults, std::string body,
              std::size_t piece, std::chrono::milliseconds gap) {
  response.set_chunked_content_provider(
      "application/octet-stream",
      [&faults, body = std::move(body), piece, gap](std::size_t, httplib::DataSink& sink) {
        for (std::size_t at = 0; at < body.size(); at += piece) {
          // There is no pause before the first piece, so a body of one piece arrives at once; the
          // wait goes through the fault switches, which let a stopping service cut it short.
          if (at > 0) faults.sleepFor(gap);
          if (!sink.write(body.data() + at, std::min(piece, body.size() - at))) return false;
        }
        sink.done();
        return true;
      });
}

// Total is a string so that callers can send "*" or a deliberately wrong total.
std::string contentRange(std::int64_t first, std::int64_t last, const std::string& total) {
  return "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + total;
}

// A body of `length` bytes that `provider` hands over as the connection takes
// them. The HTTP library takes a provider of no bytes for one of unknown
// length and asks it without end for bytes it never gives, so an empty body
// goes as plain content.
void setProvided(httplib::Response& response, std::int64_t length,
                 httplib::ContentProvider provider) {
  if (length == 0) {
    response.set_content(std::string(), "application/octet-stream");
    return;
  }
  response.set_content_provider(static_cast<std::size_t>(length), "application/octet-stream",
                                std::move(provider));
}

// A generated version's bytes from `first`, computed piece by piece as the
// connection takes them.
void setGenerated(httplib::Response& response, std::int64_t first, std::int64_t length) {
  setProvided(response, length,
              [first](std::size_t offset, std::size_t remaining, httplib::DataSink& sink) {
                // A 64 KiB stack buffer bounds each call; the library calls again with a larger
                // offset until all the bytes are sent.
                char piece[64 * 1024];
                const std::size_t size = std::min(remaining, sizeof piece);
                // The offset counts from the start of this response, so adding first gives the
                // version's absolute position: for a range starting at 1000, offset 0 is byte
                // 1000.
                const std::int64_t from = first + static_cast<std::int64_t>(offset);
                for (std::size_t i = 0; i < size; ++i) {
                  piece[i] = ServiceModel::generatedByte(from + static_cast<std::int64_t>(i));
                }
                return sink.write(piece, size);
              });
}

// Serves a generated version as a well-behaved server does; true when it
// did (the version is generated and no misbehaviour is switched on).
bool serveGenerated(ServiceContext& context, const std::string& versionId,
                    const RouteRequest& request, httplib::Response& response) {
  const std::optional<std::int64_t> size = context.model.generatedContentSize(versionId);
  // Any misbehaviour switch makes this path decline, so the misbehaving in-memory path handles the
  // request.
  if (!size || context.faults.rangeMisbehaviour() != RangeMisbehaviour::none) return false;
  std::optional<Range> range = parseRange(request.header("Range"), *size);
  // No Range header, or one that cannot be parsed, serves the whole version.
  if (!range) {
    response.status = 200;
    setGenerated(response, 0, *size);
  } else if (range->first >= *size) {
    response.status = 416;
    response.set_header("Content-Range", "bytes */" + std::to_string(*size));
  } else {
    response.status = 206;
    response.set_header("Content-Range",
                        contentRange(range->first, range->last, std::to_string(*size)));
    // The length comes from the inclusive span: bytes=10-19 sends 10 bytes.
    setGenerated(response, range->first, range->last - range->first + 1);
  }
  return true;
}

// A version stored in files, served piece by piece as the connection takes
// them, as a well-behaved server does; true when it did.
bool serveStored(ServiceContext& context, const std::string& versionId, const RouteRequest& request,
                 httplib::Response& response) {
  if (context.faults.rangeMisbehaviour() != RangeMisbehaviour::none) return false;
  std::shared_ptr<const StoredContent> content = context.model.contentView(versionId);
  // A version that also has shared in-memory content is left to the in-memory path.
  if (!content || context.model.sharedContentVersion(versionId)) return false;
  const std::int64_t size = content->size();
  std::optional<Range> range = parseRange(request.header("Range"), size);
  if (range && range->first >= size) {
    response.status = 416;
    response.set_header("Content-Range", "bytes */" + std::to_string(size));
    return true;
  }
  const std::int64_t first = range ? range->first : 0;
  const std::int64_t length = range ? range->last - range->first + 1 : size;
  response.status = range ? 206 : 200;
  if (range)
    response.set_header("Content-Range",
                        contentRange(range->first, range->last, std::to_string(size)));
  setProvided(
      response, length,
      [content, first](std::size_t offset, std::size_t remaining, httplib::DataSink& sink) {
        // Reads at most 1 MiB per call from the version's absolute position, and hands the sink's
        // write result back to the read.
        return content->read(
            first + static_cast<std::int64_t>(offset),
            static_cast<std::int64_t>(std::min<std::size_t>(remaining, 1 << 20)),
            [&sink](std::string_view piece) { return sink.write(piece.data(), piece.size()); });
      });
  return true;
}

void serveContent(ServiceContext& context, const RouteRequest& request,
                  httplib::Response& response) {
  const std::string& versionId = request.params.at("version");
  auto expires = request.query.find("expires");
  auto signature = request.query.find("sig");
  // A missing expires or sig is refused like a bad signature, with an object-store style XML
  // AccessDenied body.
  if (expires == request.query.end() || signature == request.query.end() ||
      !context.model.verifyContentSignature(versionId, expires->second, signature->second)) {
    response.status = 403;
    response.set_content("<Error><Code>AccessDenied</Code></Error>", "application/xml");
    return;
  }
  if (serveGenerated(context, versionId, request, response)) return;
  if (serveStored(context, versionId, request, response)) return;
  // Shared content is preferred; otherwise the string from contentVersion is wrapped, so both
  // cases continue with one pointer.
  std::shared_ptr<const std::string> content = context.model.sharedContentVersion(versionId);
  if (!content) {
    if (std::optional<std::string> spelled = context.model.contentVersion(versionId)) {
      content = std::make_shared<const std::string>(std::move(*spelled));
    }
  }
  RangeMisbehaviour misbehaviour = context.faults.rangeMisbehaviour();
  // A missing version and the largeErrorBody switch both give a 404 with a 10000-byte body.
  if (!content || misbehaviour == RangeMisbehaviour::largeErrorBody) {
    response.status = 404;
    response.set_content(std::string(10000, 'n'), "text/plain");
    return;
  }
  const auto size = static_cast<std::int64_t>(content->size());
  const std::string total = std::to_string(size);
  std::optional<Range> range = parseRange(request.header("Range"), size);

  // With no usable range, or with ignoreRange on, the whole content goes out with status 200 and a
  // normal length.
  if (!range || misbehaviour == RangeMisbehaviour::ignoreRange) {
    response.status = 200;
    response.set_content(*content, "application/octet-stream");
    return;
  }
  // Answers a range request with the whole content, status 200 and no Content-Length.
  if (misbehaviour == RangeMisbehaviour::ignoreRangeNoLength) {
    response.status = 200;
    setChunked(response, *content);
    return;
  }
  if (range->first >= size) {
    response.status = 416;
    response.set_header("Content-Range", "bytes */" + total);
    return;
  }
  std::string slice = content->substr(static_cast<std::size_t>(range->first),
                                      static_cast<std::size_t>(range->last - range->first + 1));
  response.status = 206;
  std::string header = contentRange(range->first, range->last, total);
  switch (misbehaviour) {
    case RangeMisbehaviour::wrongFirstByte:
      header = contentRange(range->first + 1, range->last, total);
      break;
    case RangeMisbehaviour::totalEqualsLast:
      header = contentRange(range->first, range->last, std::to_string(range->last));
      break;
    case RangeMisbehaviour::totalUnknown:
      header = contentRange(range->first, range->last, "*");
      break;
    default: break;
  }
  // missingContentRange keeps status 206 but drops the header.
  if (misbehaviour != RangeMisbehaviour::missingContentRange) {
    response.set_header("Content-Range", header);
  }
  switch (misbehaviour) {
    case RangeMisbehaviour::trickle: {
      // Splits the slice into about twelve pieces whatever its size: a 100-byte slice gives 9-byte
      // pieces, so 12 pieces with 11 gaps between them.
      const std::size_t piece = slice.size() / 12 + 1;
      setPaced(response, context.faults, std::move(slice), piece, context.faults.trickleGap());
      return;
    }
    case RangeMisbehaviour::crawl:
      // Sends 5 bytes every 200 ms, so a 1000-byte slice takes about 40 seconds.
      setPaced(response, context.faults, std::move(slice), 5, std::chrono::milliseconds(200));
      return;
    case RangeMisbehaviour::noContentLength: setChunked(response, std::move(slice)); return;
    case RangeMisbehaviour::longBody:
      // Appends 1 MiB of 'L' past the promised range, with no length header to bound it.
      setChunked(response, slice + std::string(1 << 20, 'L'));
      return;
    case RangeMisbehaviour::shortBody:
      // The slice holds at least one byte here, since first < size and last >= first, so there is
      // always a byte to drop.
      slice.pop_back();
      setChunked(response, std::move(slice));
      return;
    case RangeMisbehaviour::wrongContentLength:
      // Sends one byte more than the Content-Range promises; set_content makes Content-Length
      // match the longer body.
      response.set_content(slice + "W", "application/octet-stream");
      return;
    default: response.set_content(slice, "application/octet-stream"); return;
  }
}

}  // namespace

void registerContentRoutes(Router& router, ServiceContext& context) {
  router.add("GET", "/api/organizations/{org}/storage/versions/{version}/read-url",
             Router::Access::bearer,
             [&context](const RouteRequest& request, httplib::Response& response) {
               const std::string& versionId = request.params.at("version");
               // Only the presence of driveId is checked, not its value.
               if (!request.query.count("driveId")) {
                 return replyError(response, 400, "driveId is required");
               }
               if (!context.model.hasContentVersion(versionId)) {
                 return replyError(response, 404, "Version not found");
               }
               Date expiresAt;
               // signedContentPath also fills expiresAt, which goes into the reply beside the
               // absolute URL built from the base URL.
               std::string path = context.model.signedContentPath(versionId, &expiresAt);
               nlohmann::json reply = {
                   {"read", {{"url", context.baseURL + path}, {"expiresAt", expiresAt.iso8601()}}}};
               response.status = 200;
               response.set_content(reply.dump(), "application/json");
             });
  router.add("GET", "/content/{version}", Router::Access::open,
             [&context](const RouteRequest& request, httplib::Response& response) {
               serveContent(context, request, response);
             });
}

}  // namespace varnel::service
