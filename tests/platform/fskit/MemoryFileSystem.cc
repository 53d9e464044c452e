/*
 * Serves the ".memvol" test file system: a probe accepts only a readable path resource with that
 * extension, a load turns the file into a fresh MemoryVolume, and an unload reports that volume's
 * state on stderr before dropping it. Only one volume is held at a time, in volume_, so a later
 * load replaces an earlier one.
 */
#include "tests/platform/fskit/MemoryFileSystem.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace varnel::testing {

namespace {

// Reads the whole file as bytes; false only when it cannot be opened, so an empty file gives empty
// contents and true.
bool readResource(const FSPathURLResource& resource, std::string& contents) {
  std::ifstream in(resource.url(), std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  contents = text.str();
  return true;
}

}  // namespace

void MemoryFileSystem::probeResource(std::shared_ptr<FSResource> resource, FSProbeReply reply) {
  auto* path = dynamic_cast<FSPathURLResource*>(resource.get());
  // Anything other than a path resource with this extension is refused with ENODEV before the file
  // is touched.
  if (path == nullptr || path->pathExtension() != "memvol") return reply(std::nullopt, ENODEV);
  std::string contents;
  if (!readResource(*path, contents)) return reply(std::nullopt, ENOENT);
  reply(FSProbeResult::usable("Memory", FSVolumeIdentifier{}), {});
}

void MemoryFileSystem::loadResource(std::shared_ptr<FSResource> resource, const FSTaskOptions&,
                                    FSLoadReply reply) {
  auto* path = dynamic_cast<FSPathURLResource*>(resource.get());
  std::string contents;
  if (path == nullptr) return reply(nullptr, EINVAL);
  if (!readResource(*path, contents)) return reply(nullptr, ENOENT);
  MemoryVolume::Options options;
  // The load itself still succeeds; the failure only shows when the volume is mounted.
  if (contents == "fail-mount") options.mountError = EHOSTDOWN;
  volume_ = std::make_shared<MemoryVolume>(options);
  volume_->addFile("hello.txt", contents);
  setContainerStatus(FSContainerStatus::ready);
  reply(volume_, {});
}

void MemoryFileSystem::unloadResource(std::shared_ptr<FSResource>, const FSTaskOptions&,
                                      FSVolumeReply reply) {
  // Unloading with no loaded volume, such as a second unload, is EINVAL.
  if (!volume_) return reply(EINVAL);
  std::fprintf(stderr, "unloaded unmounted=%d deactivated=%d\n", volume_->unmounted() ? 1 : 0,
               volume_->deactivated() ? 1 : 0);
  // Flushed so the line reaches the log even if the process ends right after.
  std::fflush(stderr);
  volume_.reset();
  reply({});
}

}  // namespace varnel::testing
