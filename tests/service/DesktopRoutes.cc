// The desktop sync endpoints: the Drive list, the storage usage, snapshot
// pages, the change feed and the command push, served from the model's
// DriveTree and DesktopCommands.
#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "tests/service/ServiceRoutes.h"

namespace varnel::service {
namespace {

// This is both the upper bound for limit and the page size used when limit is absent.
constexpr std::size_t kMostPerPage = 500;

// from_chars must consume the whole string, so "12x", an empty string, a leading '+' or a value
// beyond int64 all give nullopt. A leading '-' is accepted.
std::optional<std::int64_t> decimal(const std::string& text) {
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void replyDesktopJson(httplib::Response& response, const nlohmann::json& body) {
  response.status = 200;
  response.set_content(body.dump(), "application/json");
}

nlohmann::json nodesJson(const std::vector<StorageNode>& nodes) {
  nlohmann::json items = nlohmann::json::array();
  for (const StorageNode& n : nodes) items.push_back(n.toJson());
  return items;
}

// The items of one page of a feed without end: the Drive's first node, as it
// is or at `freshVersion`.
nlohmann::json endlessPageItems(const DriveTree& tree, const FaultSwitches& faults,
                                const std::string& driveId, std::int64_t freshVersion) {
  nlohmann::json items = nlohmann::json::array();
  // With none the page is empty. Otherwise it holds the first node in the Drive's id order.
  const EndlessPageItems kind = faults.endlessPageItems();
  if (kind == EndlessPageItems::none) return items;
  std::vector<StorageNode> nodes = tree.nodes(driveId);
  if (nodes.empty()) return items;
  // nodes returns copies, so the fresh version exists only in this reply and the tree keeps the
  // node's real version.
  if (kind == EndlessPageItems::freshNode) nodes.front().metadataVersion = freshVersion;
  items.push_back(nodes.front().toJson());
  return items;
}

// The Drive named by the query, readable by the organization; replies and
// returns nothing otherwise.
std::optional<std::string> readableDrive(DriveTree& tree, const RouteRequest& request,
                                         httplib::Response& response) {
  // Each refusal writes the response itself, so callers just return when this gives nullopt.
  auto drive = request.query.find("driveId");
  if (drive == request.query.end()) {
    replyError(response, 400, "driveId is required");
    return std::nullopt;
  }
  // A Drive of another organization reports unknownDrive, so it answers 404 rather than 403.
  switch (tree.access(request.params.at("org"), drive->second)) {
    case DriveTree::Access::unknownDrive:
      replyError(response, 404, "Drive not found");
      return std::nullopt;
    case DriveTree::Access::forbidden:
      replyError(response, 403, "You no longer have access to this Drive.");
      return std::nullopt;
    case DriveTree::Access::ok: break;
  }
  return drive->second;
}

// "limit" is optional; a value outside 1...500 is refused.
std::optional<std::size_t> pageLimit(const RouteRequest& request, httplib::Response& response) {
  auto limit = request.query.find("limit");
  if (limit == request.query.end()) return kMostPerPage;
  std::optional<std::int64_t> value = decimal(limit->second);
  // "0", "501" and "ten" are all refused.
  if (!value || *value < 1 || *value > static_cast<std::int64_t>(kMostPerPage)) {
    replyError(response, 400, "limit must be between 1 and 500");
    return std::nullopt;
  }
  return static_cast<std::size_t>(*value);
}

void serveChanges(DriveTree& tree, const FaultSwitches& faults, const RouteRequest& request,
                  httplib::Response& response) {
  // The Drive is checked before limit and cursor, so an unknown Drive answers 404 even when the
  // limit is also bad.
  std::optional<std::string> driveId = readableDrive(tree, request, response);
  if (!driveId) return;
  std::optional<std::size_t> limit = pageLimit(request, response);
  if (!limit) return;
  auto after = request.query.find("after");
  // A missing after starts the feed from cursor 0.
  std::optional<std::int64_t> cursor =
      after == request.query.end() ? std::optional<std::int64_t>(0) : decimal(after->second);
  if (!cursor) return replyError(response, 400, "after must be a decimal cursor");
  // With changeFeedCreeping on, each page advances the cursor by one and reports a latestCursor of
  // 2^60, so a client that follows nextCursor never catches up. From after=4 the reply carries
  // nextCursor 5 and, if items are enabled, the first node at version 5.
  if (faults.changeFeedCreeping()) {
    return replyDesktopJson(response,
                            {{"items", endlessPageItems(tree, faults, *driveId, *cursor + 1)},
                             {"latestCursor", std::int64_t{1} << 60},
                             {"nextCursor", *cursor + 1},
                             {"cursorExpired", false},
                             {"accessChanged", false}});
  }
  // The tree reports an out-of-range cursor as a flag in the page rather than by throwing, so it
  // arrives as a 200 with cursorExpired set.
  DriveTree::ChangePage page = tree.changes(*driveId, *cursor, *limit);
  replyDesktopJson(response, {{"items", nodesJson(page.items)},
                              {"latestCursor", page.latestCursor},
                              {"nextCursor", page.nextCursor},
                              {"cursorExpired", page.cursorExpired},
                              {"accessChanged", page.accessChanged}});
}

void serveSnapshot(DriveTree& tree, const FaultSwitches& faults, const RouteRequest& request,
                   httplib::Response& response) {
  std::optional<std::string> driveId = readableDrive(tree, request, response);
  if (!driveId) return;
  std::optional<std::size_t> limit = pageLimit(request, response);
  if (!limit) return;
  std::optional<std::string> pageCursor;
  std::optional<std::int64_t> snapshotCursor;
  // The page token is passed on as text; only the tree decodes it.
  if (auto it = request.query.find("cursor"); it != request.query.end()) pageCursor = it->second;
  if (auto it = request.query.find("snapshotCursor"); it != request.query.end()) {
    snapshotCursor = decimal(it->second);
    if (!snapshotCursor) return replyError(response, 400, "snapshotCursor must be decimal");
  }
  // The first request sends neither value and later pages send both. A token without its snapshot
  // cursor, or the reverse, is refused.
  if (pageCursor.has_value() != snapshotCursor.has_value()) {
    return replyError(response, 400, "cursor and snapshotCursor go together");
  }
  if (faults.snapshotWithoutEnd()) {
    // Takes the number after the first '-' and adds one, so "page-3" gives 4. A cursor without '-'
    // is parsed whole, an unparsable one counts as 0 and gives 1, and no cursor also gives 1.
    const std::int64_t next =
        pageCursor ? decimal(pageCursor->substr(pageCursor->find('-') + 1)).value_or(0) + 1 : 1;
    // Each endless page points to the next one, so the snapshot never completes. The snapshot
    // cursor is echoed back, or 1 when absent.
    return replyDesktopJson(response, {{"items", endlessPageItems(tree, faults, *driveId, next)},
                                       {"snapshotCursor", snapshotCursor.value_or(1)},
                                       {"nextCursor", "page-" + std::to_string(next)}});
  }
  DriveTree::SnapshotPage page;
  try {
    // Only a token the tree cannot decode throws invalid_argument here, because readableDrive has
    // already confirmed the Drive.
    page = tree.snapshot(*driveId, pageCursor, snapshotCursor, *limit);
  } catch (const std::invalid_argument&) {
    return replyError(response, 400, "Unknown snapshot cursor");
  }
  nlohmann::json body = {{"items", nodesJson(page.items)}, {"snapshotCursor", page.snapshotCursor}};
  // The last page leaves nextCursor out, which is what ends the client's paging.
  if (page.nextCursor) body["nextCursor"] = *page.nextCursor;
  replyDesktopJson(response, body);
}

}  // namespace

// The handlers capture the tree, the commands and the fault switches by reference, so the context
// must outlive the router.
void registerDesktopRoutes(Router& router, ServiceContext& context) {
  DriveTree& tree = context.model.driveTree();
  router.add("GET", "/api/organizations/{org}/storage/desktop/drives", Router::Access::bearer,
             [&tree](const RouteRequest& request, httplib::Response& response) {
               nlohmann::json drives = nlohmann::json::array();
               // Unlisted Drives are left out even though their nodes remain in the tree.
               for (const Drive& d : tree.listedDrives(request.params.at("org"))) {
                 drives.push_back(d.toJson());
               }
               replyDesktopJson(response, {{"drives", drives}});
             });
  router.add(
      "GET", "/api/organizations/{org}/storage/usage", Router::Access::bearer,
      [&tree](const RouteRequest& request, httplib::Response& response) {
        // An organization the tree never registered gives nullopt, answered as 404.
        std::optional<DriveTree::Usage> usage = tree.usage(request.params.at("org"));
        if (!usage) return replyError(response, 404, "Organization not found");
        replyDesktopJson(
            response,
            {{"usage", {{"limitBytes", usage->limitBytes}, {"usedBytes", usage->usedBytes}}}});
      });
  router.add(
      "GET", "/api/organizations/{org}/storage/desktop/changes", Router::Access::bearer,
      [&tree, &faults = context.faults](const RouteRequest& request, httplib::Response& response) {
        serveChanges(tree, faults, request, response);
      });
  router.add("POST", "/api/organizations/{org}/storage/desktop/commands", Router::Access::bearer,
             [&commands = context.model.commands(), &faults = context.faults](
                 const RouteRequest& request, httplib::Response& response) {
               DesktopCommands::Answer answer =
                   commands.handle(request.params.at("org"), request.http.body);
               // The wait happens after handle has returned and released the commands' lock, so
               // other commands proceed. The change is already in the tree while this reply is
               // held.
               if (answer.hold.count() > 0) faults.sleepFor(answer.hold);
               response.status = answer.status;
               response.set_content(answer.body, "application/json");
             });
  router.add(
      "GET", "/api/organizations/{org}/storage/desktop/snapshot", Router::Access::bearer,
      [&tree, &faults = context.faults](const RouteRequest& request, httplib::Response& response) {
        serveSnapshot(tree, faults, request, response);
      });
}

}  // namespace varnel::service
