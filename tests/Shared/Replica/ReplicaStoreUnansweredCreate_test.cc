// A create sent to the service and not yet answered: the change feed may
// bring the node the service made for it first. Until the answer comes that
// node is left out of the folder under any name, so the user sees and acts
// on the local node alone; whatever answers the create ends that.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Shared/Records/StorageClientError.h"
#include "tests/Shared/Replica/ReplicaTestSupport.h"

namespace varnel {
namespace {

using testing_support::makeFolder;
using testing_support::makeNode;
using B = ReplicaStore::Binding;

class ReplicaUnansweredCreate : public testing_support::ReplicaFixture {
 protected:
  // Makes folder "F" at the root and sends its create, which the service
  // carries out as `served` (also "F" at the root); the change feed brings
  // that before any answer.
  void SetUp() override {
    ReplicaFixture::SetUp();
    local = store().nodes().createItem("drv_a", std::nullopt, "F", StorageNodeKind::folder,
                                       std::nullopt);
    create = sendCreate();
    store().remote().applyRemoteBatch({served}, 1, "drv_a", "org_a");
  }

  // Claims the local folder's create and notes it sent with its payload
  // as the push builds it (the node's name and parent now).
  PendingOperation sendCreate() {
    const Date later = Date::now().adding(3600);
    std::optional<PendingOperation> claimed = store().queue().claimDueOperation(
        "drv_a", later, later.adding(300), {},
        [](const PendingOperation&) { return varnel::ReplicaQueue::ClaimDecision::claim; });
    if (!claimed) {
      ADD_FAILURE() << "the create was not claimed";
      return {};
    }
    const StorageNode now = *store().nodes().resolvedNode(local.id);
    store().queue().recordCreateSent(*claimed,
                                     ReplicaNamespace::namePayload(now.name, now.parentId));
    return *claimed;
  }

  // The root as listed: (identifier, name) of each child.
  std::vector<std::pair<std::string, std::string>> root() {
    std::vector<std::pair<std::string, std::string>> listed;
    for (const StorageNode& n : store().nodes().children("drv_a", std::nullopt)) {
      listed.emplace_back(n.id, n.name);
    }
    return listed;
  }
  std::vector<std::string> idsNamed(const std::string& name) {
    std::vector<std::string> ids;
    for (const StorageNode& n : store().nodes().liveNodesNamed("drv_a", std::nullopt, name)) {
      ids.push_back(n.id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  StorageNode served = makeFolder("nod_service", "F");
  StorageNode local;
  PendingOperation create;
};

TEST_F(ReplicaUnansweredCreate, TheServicesNodeStaysOutUnderAnyNameWhileTheAnswerWaits) {
  using Listing = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(root(), (Listing{{local.id, "F"}}));

  store().nodes().renameOrMove(local.id, std::nullopt, "G");
  EXPECT_EQ(root(), (Listing{{local.id, "G"}}));
  EXPECT_EQ(idsNamed("F"), std::vector<std::string>{});
  // The name the listing shows free is free to take.
  EXPECT_NO_THROW(store().nodes().ensureNameAvailable("drv_a", std::nullopt, "F"));

  // Sent again under its new name: the node of the first send stays out, and
  // so does one the service may have made under the second.
  store().queue().scheduleRetry(create.id, 1,
                                std::make_exception_ptr(StorageClientError::interrupted()));
  create = sendCreate();
  StorageNode second = makeFolder("nod_service2", "G");
  store().remote().applyRemoteBatch({second}, 2, "drv_a", "org_a");
  EXPECT_EQ(root(), (Listing{{local.id, "G"}}));

  // A restart answers nothing.
  store_.reset();
  store_ = std::make_unique<ReplicaStore>(dbPath());
  EXPECT_EQ(root(), (Listing{{local.id, "G"}}));

  // Removed while unanswered: the local folder goes, and the service's node
  // is not shown in its place.
  store().nodes().removeNode(local.id);
  EXPECT_EQ(root(), Listing{});
  EXPECT_EQ(idsNamed("F"), std::vector<std::string>{});
}

TEST_F(ReplicaUnansweredCreate, OnlyANodeThatMayBeTheResultStaysOut) {
  struct Case {
    const char* what;
    StorageNode node;
    bool listed;
  };
  const Case cases[] = {
      {"a folder of the name sent, elsewhere", makeFolder("nod_elsewhere", "F", "nod_parent"),
       true},
      {"a file of the name sent", makeNode("nod_file", "F"), true},
      {"a folder of another name", makeFolder("nod_other", "F2"), true},
      {"another folder of the name sent", makeFolder("nod_again", "F"), false},
  };
  // Renamed, so that no local node of the name stands in the listing.
  store().nodes().renameOrMove(local.id, std::nullopt, "G");
  store().remote().applyRemoteBatch({makeFolder("nod_parent", "P")}, 2, "drv_a", "org_a");
  std::int64_t cursor = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    store().remote().applyRemoteBatch({c.node}, cursor++, "drv_a", "org_a");
    std::vector<StorageNode> listed = store().nodes().children("drv_a", c.node.parentId);
    const bool found = std::any_of(listed.begin(), listed.end(),
                                   [&](const StorageNode& n) { return n.id == c.node.id; });
    EXPECT_EQ(found, c.listed);
  }
  // A node with a change of its own is one the user reached: never left out.
  sql().execute(
      "INSERT INTO pending_operation(id, idempotency_key, drive_id, node_id, kind, payload,\n"
      "  created_at, next_attempt_at)\nVALUES('op_x', 'key_x', 'drv_a', ?, 'trash', '{}', 1, 0)",
      {B::text(served.id)});
  EXPECT_EQ(idsNamed("F"), (std::vector<std::string>{"nod_file", served.id}));
}

// What answers the create ends it: the service's node then shows as what
// the answer makes of it.
TEST_F(ReplicaUnansweredCreate, ItsNodeInTheAnswerBecomesTheLocalFolder) {
  store().nodes().renameOrMove(local.id, std::nullopt, "G");
  store().queue().commitOperation(create, served);
  using Listing = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(root(), (Listing{{served.id, "G"}}));
}

TEST_F(ReplicaUnansweredCreate, ARefusalShowsTheServicesNodeBesideTheLocalFolder) {
  store().nodes().renameOrMove(local.id, std::nullopt, "G");
  store().queue().reconcileConflict(create);
  // Sent again under a new key and another name; the node of the first
  // sends is no result of it.
  const auto listed = root();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0], std::make_pair(served.id, std::string("F")));
  EXPECT_EQ(listed[1].first, local.id);
}

TEST_F(ReplicaUnansweredCreate, RemovedBeforeTheAnswerTheServicesNodeGoesInItsTurn) {
  store().nodes().removeNode(local.id);
  store().queue().commitOperation(create, served);
  EXPECT_EQ(root().size(), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_operation WHERE node_id = ? AND kind = 'trash'",
                  {B::text(served.id)}),
            1);
}

}  // namespace
}  // namespace varnel
