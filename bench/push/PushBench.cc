// 1,000 changes of three steps each (a folder made, a folder made in it, the
// first renamed) through a real mount, timed until the stand-in holds all of
// them and the replica's queue is empty; then the same 3,000 commands sent
// straight to the same stand-in by one client, one after the other. Then a
// fifth as many file changes (a folder made, a small file written in it, the
// folder renamed), the same way: through the mount, and as two commands and
// one upload session each from one client. Prints both times and the ratio
// of each half.
//
//   build/bench/push/push_bench [changes]
//
// Needs root (FUSE). Not a test: asserts only that every change arrived.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

#include "Shared/Base/Logger.h"
#include "Shared/Client/APIClient.h"
#include "Shared/Client/UploadSessionMessages.h"
#include "Shared/Records/TypedIdentifier.h"
#include "Shared/Replica/ReplicaStore.h"
#include "Varnel_Extension/Checksum/CRC64NVME.h"
#include "Varnel_Extension/SyncEngine/DesktopSyncMessages.h"
#include "tests/Shared/Client/TestCredentialStores.h"
#include "tests/Shared/Replica/ReplicaStoreTestAccess.h"
#include "tests/Varnel_Extension/Volume/StandInDrive.h"

namespace varnel::volume_test {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Live folders named `prefix` + number at the root, each holding "inner".
std::size_t renamedWithInner(service::DriveTree& tree, const std::string& driveId,
                             const std::string& prefix) {
  std::map<std::string, StorageNode> byId;
  for (const StorageNode& n : tree.nodes(driveId)) byId[n.id] = n;
  std::size_t found = 0;
  for (const auto& [id, n] : byId) {
    if (n.deleted || n.name != "inner" || !n.parentId) continue;
    const StorageNode& parent = byId.at(*n.parentId);
    if (!parent.deleted && parent.name.rfind(prefix, 0) == 0) ++found;
  }
  return found;
}

// Live folders named `prefix` + number at the root, each holding "file.txt"
// with content.
std::size_t renamedWithFile(service::DriveTree& tree, const std::string& driveId,
                            const std::string& prefix) {
  std::map<std::string, StorageNode> byId;
  for (const StorageNode& n : tree.nodes(driveId)) byId[n.id] = n;
  std::size_t found = 0;
  for (const auto& [id, n] : byId) {
    if (n.deleted || n.name != "file.txt" || !n.parentId || !n.contentVersionId) continue;
    const StorageNode& parent = byId.at(*n.parentId);
    if (!parent.deleted && parent.name.rfind(prefix, 0) == 0) ++found;
  }
  return found;
}

PendingOperation command(const std::string& driveId, const std::string& nodeId,
                         PendingOperationKind kind, std::optional<std::int64_t> base) {
  PendingOperation op;
  op.id = makeUUIDString();
  op.idempotencyKey = makeUUIDString();
  op.driveId = driveId;
  op.nodeId = nodeId;
  op.kind = kind;
  op.baseMetadataVersion = base;
  return op;
}

int run(int changes, int files) {
  StandInDrive drive;
  const fs::path mountPoint = drive.home.path() / "Studio";
  MountGuard guard{mountPoint.string()};
  int status = -1;
  const std::string output = drive.mount(mountPoint, status);
  if (status != 0) {
    std::cerr << "mount failed: " << output << "\n";
    return 1;
  }
  service::DriveTree& tree = drive.service.model().driveTree();
  const std::string& driveId = drive.sample.driveId;

  // 1. Through the mount.
  const std::size_t before = drive.service.model().commands().applied().size();
  const auto mountStart = Clock::now();
  for (int i = 0; i < changes; ++i) {
    const fs::path made = mountPoint / ("made-" + std::to_string(i));
    fs::create_directory(made);
    fs::create_directory(made / "inner");
    fs::rename(made, mountPoint / ("mounted-" + std::to_string(i)));
  }
  const double madeLocally = secondsSince(mountStart);
  ReplicaStore replica(drive.container / "replica.sqlite");
  const auto limit = Clock::now() + std::chrono::minutes(20);
  while (renamedWithInner(tree, driveId, "mounted-") < static_cast<std::size_t>(changes) ||
         ReplicaStoreTestAccess(replica).queryInt("SELECT COUNT(*) FROM pending_operation") > 0) {
    if (Clock::now() > limit) {
      std::cerr << "the service never held every change\n";
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double throughMount = secondsSince(mountStart);
  const std::size_t mountCommands = drive.service.model().commands().applied().size() - before;

  // 2. The same changes as commands from one client.
  SessionConfiguration configuration;
  configuration.extraCAFile = drive.service.caFile();
  auto credentials = std::make_shared<testing_support::InMemoryCredentialStore>();
  const service::TokenGrant grant = drive.service.model().issueTokens();
  credentials->save({grant.accessToken, grant.refreshToken, Date::now().adding(3600)});
  APIClient client(drive.service.baseURL(), credentials,
                   std::make_shared<HttpSession>(configuration), APIClientOptions{});
  const std::string path = desktop_sync::commandsPath(drive.sample.organizationId);
  auto send = [&](const PendingOperation& op, const std::string& payload) {
    return desktop_sync::CommandResponse::decode(
               client.send(path, "POST", desktop_sync::commandEnvelope(op, payload)))
        .node.value();
  };
  const auto directStart = Clock::now();
  for (int i = 0; i < changes; ++i) {
    const std::string name = "made-direct-" + std::to_string(i);
    StorageNode made = send(command(driveId, "nod_local", PendingOperationKind::createFolder, {}),
                            ReplicaNamespace::namePayload(name, std::nullopt));
    send(command(driveId, "nod_local", PendingOperationKind::createFolder, {}),
         ReplicaNamespace::namePayload("inner", made.id));
    send(command(driveId, made.id, PendingOperationKind::rename, made.metadataVersion),
         ReplicaNamespace::namePayload("direct-" + std::to_string(i), std::nullopt));
  }
  const double direct = secondsSince(directStart);
  if (renamedWithInner(tree, driveId, "direct-") != static_cast<std::size_t>(changes)) {
    std::cerr << "the direct commands did not all apply\n";
    return 1;
  }
  // 3. The file half: a folder made, a small file written in it, the folder
  // renamed; through the mount, then as the same commands and one upload
  // session per file (create, one part PUT, complete) from one client.
  const std::string content = "a few bytes of a small file\n";
  const auto fileMountStart = Clock::now();
  for (int i = 0; i < files; ++i) {
    const fs::path made = mountPoint / ("filed-" + std::to_string(i));
    fs::create_directory(made);
    std::ofstream(made / "file.txt", std::ios::binary) << content;
    fs::rename(made, mountPoint / ("mountfile-" + std::to_string(i)));
  }
  while (renamedWithFile(tree, driveId, "mountfile-") < static_cast<std::size_t>(files) ||
         ReplicaStoreTestAccess(replica).queryInt("SELECT COUNT(*) FROM pending_operation") > 0) {
    if (Clock::now() > limit + std::chrono::minutes(20)) {
      std::cerr << "the service never held every file\n";
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double filesThroughMount = secondsSince(fileMountStart);

  HttpSession parts(configuration);
  const std::string org = drive.sample.organizationId;
  const auto fileDirectStart = Clock::now();
  for (int i = 0; i < files; ++i) {
    StorageNode made =
        send(command(driveId, "nod_local", PendingOperationKind::createFolder, {}),
             ReplicaNamespace::namePayload("filed-direct-" + std::to_string(i), std::nullopt));
    upload_messages::CreateRequest create;
    create.declaredSizeBytes = static_cast<std::int64_t>(content.size());
    create.driveId = driveId;
    create.idempotencyKey = makeUUIDString();
    create.partNumbers = {1};
    create.name = "file.txt";
    create.parentNodeId = made.id;
    const auto session = upload_messages::CreateResponse::decode(
        client.send(upload_messages::createPath(org), "POST", create.body()));
    HttpRequest put;
    put.url = session.partUrls.at(0).url;
    put.method = "PUT";
    put.body = content;
    const HttpResponse answer = parts.perform(put);
    upload_messages::CompleteResponse::decode(client.send(
        upload_messages::completePath(org, session.upload.id, driveId), "POST",
        upload_messages::completeBody({{1, answer.header("ETag").value_or("")}},
                                      CRC64NVME::wireForm(CRC64NVME::checksum(content)))));
    send(command(driveId, made.id, PendingOperationKind::rename, made.metadataVersion),
         ReplicaNamespace::namePayload("directfile-" + std::to_string(i), std::nullopt));
  }
  const double filesDirect = secondsSince(fileDirectStart);
  if (renamedWithFile(tree, driveId, "directfile-") != static_cast<std::size_t>(files)) {
    std::cerr << "the direct file uploads did not all apply\n";
    return 1;
  }
  runCommand("fusermount3 -u '" + mountPoint.string() + "'", &status);

  std::printf("changes: %d (mkdir, mkdir inside, rename)\n", changes);
  std::printf(
      "through the mount: %.2f s until the service held all (%.2f s to make them "
      "locally), %zu commands sent\n",
      throughMount, madeLocally, mountCommands);
  std::printf("straight to the service: %.2f s, %d commands sent\n", direct, 3 * changes);
  std::printf("ratio mount / direct: %.2f\n", throughMount / direct);
  std::printf("\nfile changes: %d (mkdir, a small file written inside, rename)\n", files);
  std::printf("through the mount: %.2f s until the service held all\n", filesThroughMount);
  std::printf("straight to the service: %.2f s (2 commands and 1 upload session each)\n",
              filesDirect);
  std::printf("ratio mount / direct: %.2f\n", filesThroughMount / filesDirect);
  return 0;
}

}  // namespace
}  // namespace varnel::volume_test

int main(int argc, char** argv) {
  // Folder changes, then file changes (each a folder made, a small file
  // written in it and the folder renamed); both 1,000 unless given.
  const int changes = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int files = argc > 2 ? std::atoi(argv[2]) : changes;
  if (changes <= 0 || files <= 0) {
    std::fprintf(stderr, "usage: push_bench [changes] [file changes]\n");
    return 2;
  }
  // The client's request log would drown the figures.
  varnel::Logger::setSinkForTesting([](varnel::LogLevel, const std::string&) {});
  try {
    return varnel::volume_test::run(changes, files);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "push_bench: %s\n", e.what());
    return 1;
  }
}
