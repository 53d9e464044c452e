/*
 * Forwards every FSVolume call to the wrapped TarnWorksVolume with its arguments untouched. The
 * only change is on openItem and closeItem, whose replies pass through notWrittenIsSuccess before
 * reaching the kernel's reply. The shim keeps no state of its own beyond the shared pointer to the
 * volume, so it can be put in front of any TarnWorksVolume handed to a mount.
 */
#pragma once

// Serves a Drive volume to the kernel while its open and close are still
// being written elsewhere: both are forwarded, and an ENOSYS reply (not
// written yet) becomes success, since the kernel takes ENOSYS from an open as
// "no open needed" and then reads the directory without its open state.
// Every other operation goes to the volume unchanged.
#include <memory>

#include "Varnel_Extension/Volume/TarnWorksVolume.h"

namespace varnel::volume_test {

class OpenCloseShim final : public FSVolume {
 public:
  // The base is built from the wrapped volume's identifier and name, so the mount sees the same
  // volume identity; v is dereferenced here and must not be null.
  explicit OpenCloseShim(std::shared_ptr<TarnWorksVolume> v)
      : FSVolume(v->volumeID(), v->volumeName()), v_(std::move(v)) {}

  FSVolumeSupportedCapabilities supportedVolumeCapabilities() const override {
    return v_->supportedVolumeCapabilities();
  }
  FSStatFSResult volumeStatistics() override { return v_->volumeStatistics(); }
  void activate(const FSTaskOptions& o, FSItemReply r) override { v_->activate(o, r); }
  void mount(const FSTaskOptions& o, FSVolumeReply r) override { v_->mount(o, r); }
  void unmount(FSVoidReply r) override { v_->unmount(r); }
  void synchronize(int f, FSVolumeReply r) override { v_->synchronize(f, r); }
  void deactivate(const FSTaskOptions& o, FSVolumeReply r) override { v_->deactivate(o, r); }
  void getAttributes(const FSItemGetAttributesRequest& q, std::shared_ptr<FSItem> i,
                     FSAttributesReply r) override {
    v_->getAttributes(q, i, r);
  }
  void setAttributes(FSItemSetAttributesRequest q, std::shared_ptr<FSItem> i,
                     FSAttributesReply r) override {
    v_->setAttributes(q, i, r);
  }
  void lookupItem(const FSFileName& n, std::shared_ptr<FSItem> d, FSItemAndNameReply r) override {
    v_->lookupItem(n, d, r);
  }
  void reclaimItem(std::shared_ptr<FSItem> i, FSVolumeReply r) override { v_->reclaimItem(i, r); }
  void enumerateDirectory(std::shared_ptr<FSItem> d, FSDirectoryCookie c, FSDirectoryVerifier v,
                          std::optional<FSItemGetAttributesRequest> a,
                          std::shared_ptr<FSDirectoryEntryPacker> p, FSEnumerateReply r) override {
    v_->enumerateDirectory(d, c, v, a, p, r);
  }
  void createItem(const FSFileName& n, FSItemType t, std::shared_ptr<FSItem> d,
                  const FSItemSetAttributesRequest& a, FSItemAndNameReply r) override {
    v_->createItem(n, t, d, a, r);
  }
  void removeItem(std::shared_ptr<FSItem> i, const FSFileName& n, std::shared_ptr<FSItem> d,
                  FSVolumeReply r) override {
    v_->removeItem(i, n, d, r);
  }
  void renameItem(std::shared_ptr<FSItem> i, std::shared_ptr<FSItem> sd, const FSFileName& sn,
                  const FSFileName& dn, std::shared_ptr<FSItem> dd, std::shared_ptr<FSItem> o,
                  FSNameReply r) override {
    v_->renameItem(i, sd, sn, dn, dd, o, r);
  }
  void readSymbolicLink(std::shared_ptr<FSItem> i, FSNameReply r) override {
    v_->readSymbolicLink(i, r);
  }
  void createSymbolicLink(const FSFileName& n, std::shared_ptr<FSItem> d,
                          const FSItemSetAttributesRequest& a, const FSFileName& c,
                          FSItemAndNameReply r) override {
    v_->createSymbolicLink(n, d, a, c, r);
  }
  void createLink(std::shared_ptr<FSItem> i, const FSFileName& n, std::shared_ptr<FSItem> d,
                  FSNameReply r) override {
    v_->createLink(i, n, d, r);
  }
  void getXattr(const FSFileName& n, std::shared_ptr<FSItem> i, FSXattrValueReply r) override {
    v_->getXattr(n, i, r);
  }
  void setXattr(const FSFileName& n, std::optional<FSData> value, std::shared_ptr<FSItem> i,
                FSSetXattrPolicy p, FSVolumeReply r) override {
    // The optional value is moved on, since the shim has no further use for it.
    v_->setXattr(n, std::move(value), i, p, r);
  }
  void listXattrs(std::shared_ptr<FSItem> i, FSXattrNamesReply r) override { v_->listXattrs(i, r); }
  // Only the reply is wrapped: the volume still receives the open with the same item and modes,
  // and any reply other than ENOSYS reaches the kernel as given.
  void openItem(std::shared_ptr<FSItem> i, FSVolumeOpenModes m, FSVolumeReply r) override {
    v_->openItem(i, m, notWrittenIsSuccess(r));
  }
  void closeItem(std::shared_ptr<FSItem> i, FSVolumeOpenModes m, FSVolumeReply r) override {
    v_->closeItem(i, m, notWrittenIsSuccess(r));
  }
  void read(std::shared_ptr<FSItem> i, std::int64_t o, std::int64_t l,
            std::shared_ptr<FSMutableFileDataBuffer> b, FSByteCountReply r) override {
    v_->read(i, o, l, b, r);
  }
  void write(FSData c, std::shared_ptr<FSItem> i, std::int64_t o, FSByteCountReply r) override {
    v_->write(std::move(c), i, o, r);
  }

 private:
  // FSVolumeReply is built from two callbacks, one taking an FSError and one taking a raw errno
  // code; both map ENOSYS to a default FSError(), and everything else passes through. For example,
  // code ENOSYS gives r(FSError()), while EACCES gives r(FSError(EACCES)). Each lambda holds its
  // own copy of r, so the wrapped reply stays callable after this function returns.
  static FSVolumeReply notWrittenIsSuccess(FSVolumeReply r) {
    return FSVolumeReply([r](FSError e) { r(e.code() == ENOSYS ? FSError() : e); },
                         [r](int code) { r(code == ENOSYS ? FSError() : FSError(code)); });
  }

  // Shared ownership keeps the volume alive for as long as the shim that forwards to it.
  std::shared_ptr<TarnWorksVolume> v_;
};

}  // namespace varnel::volume_test
