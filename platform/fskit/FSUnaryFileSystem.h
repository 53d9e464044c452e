#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/fskit/FSVolume.h"

namespace varnel {

// A mount resource. The only kind on this system is a path (the mount
// descriptor file the mount command names); the base class exists so a file
// system can refuse resources of another kind, as FSKit's can.
class FSResource {
 public:
  FSResource() = default;
  FSResource(const FSResource&) = delete;
  FSResource& operator=(const FSResource&) = delete;
  virtual ~FSResource() = default;
};

// A resource named by a path. Linux has no security scope: starting access
// always succeeds and stopping it does nothing, but a file system calls both
// where FSKit's would, so a held resource is visible as such.
class FSPathURLResource : public FSResource {
 public:
  explicit FSPathURLResource(std::string path) : path_(std::move(path)) {}

  const std::string& url() const { return path_; }
  // The last path component's extension, without the dot ("" when none).
  std::string pathExtension() const;
  bool startAccessingSecurityScopedResource() { return true; }
  void stopAccessingSecurityScopedResource() {}

 private:
  std::string path_;
};

enum class FSMatchResult { notRecognized, recognized, usableButLimited, usable };

struct FSProbeResult {
  FSMatchResult result = FSMatchResult::notRecognized;
  std::string name;
  std::optional<FSVolumeIdentifier> containerID;

  static FSProbeResult usable(std::string name, FSVolumeIdentifier containerID) {
    return {FSMatchResult::usable, std::move(name), containerID};
  }
};

enum class FSContainerStatus { notReady, ready, active, blocked };

using FSProbeReply = FSReplyHandler<std::optional<FSProbeResult>, FSError>;
using FSLoadReply = FSReplyHandler<std::shared_ptr<FSVolume>, FSError>;

// FSKit's unary file system: one resource in, one volume out. The mount
// helper probes the resource, loads it into a volume, and unloads it after
// the volume is gone. Each operation replies once, on any thread.
class FSUnaryFileSystem {
 public:
  FSUnaryFileSystem() = default;
  FSUnaryFileSystem(const FSUnaryFileSystem&) = delete;
  FSUnaryFileSystem& operator=(const FSUnaryFileSystem&) = delete;
  virtual ~FSUnaryFileSystem() = default;

  virtual void probeResource(std::shared_ptr<FSResource> resource, FSProbeReply reply) = 0;
  virtual void loadResource(std::shared_ptr<FSResource> resource, const FSTaskOptions& options,
                            FSLoadReply reply) = 0;
  virtual void unloadResource(std::shared_ptr<FSResource> resource, const FSTaskOptions& options,
                              FSVolumeReply reply) = 0;

  // Thread-safe.
  void setContainerStatus(FSContainerStatus status);
  FSContainerStatus containerStatus() const;

 private:
  std::atomic<FSContainerStatus> containerStatus_{FSContainerStatus::notReady};
};

}  // namespace varnel
