/*
 * Seeds one folder of video files, each backed by a generated 8 MiB content version and scripted
 * with a default Script, whose zero queued and processing counts make its proxy ready at the first
 * poll.
 */
#include "tests/service/ProxySeeding.h"

#include <cstdio>

namespace varnel::service {

void seedReadyProxyFolder(ServiceModel& model, const std::string& driveId, const std::string& name,
                          std::size_t videos) {
  constexpr std::int64_t kVideoBytes = 8 << 20;
  constexpr std::int64_t kProxyBytes = 1 << 20;
  DriveTree& tree = model.driveTree();
  const StorageNode folder = tree.addFolder(driveId, std::nullopt, name);
  for (std::size_t i = 1; i <= videos; ++i) {
    char number[16];
    std::snprintf(number, sizeof number, "%05zu", i);
    const std::string version = std::string("ver_video_") + number;
    const std::string manifest = std::string("pxm_video_") + number;
    model.putGeneratedContentVersion(version, kVideoBytes);
    // Each proxy is 1 MiB plus its number, so sizes differ: video 7 is clip-00007.mov on
    // ver_video_00007, with a 1,048,583-byte proxy.
    model.putGeneratedContentVersion(manifest, kProxyBytes + static_cast<std::int64_t>(i));
    tree.addFile(driveId, folder.id, std::string("clip-") + number + ".mov", version, kVideoBytes);
    ProxyCatalogModel::Script script;
    script.manifestId = manifest;
    script.byteSize = kProxyBytes + static_cast<std::int64_t>(i);
    model.proxies().script(version, script);
  }
}

}  // namespace varnel::service
