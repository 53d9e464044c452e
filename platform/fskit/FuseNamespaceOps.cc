/*
 * FUSE low-level callbacks for names and attributes, each answering the kernel exactly once. Every
 * request runs inside serve, maps kernel inode numbers to volume items with itemOrReply, and calls
 * the volume through callVolume with a guarded reply whose handler answers the kernel. Entry
 * answers go through replyEntry, which fetches attributes, counts a lookup in the session's inode
 * table and undoes that count if the kernel refuses the entry. Create-like calls record the new
 * name in createdNames before replying; removal and rename use and drop those records, and forgets
 * hand whatever the table returns to reclaim.
 */
#include <fuse_lowlevel.h>
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "Shared/Base/Logger.h"
#include "platform/fskit/FuseAttributes.h"
#include "platform/fskit/FuseCallbacks.h"
#include "platform/fskit/KernelReply.h"
#include "platform/fskit/PinnedItem.h"

// Callbacks on names and attributes: lookup and forget, attributes, links,
// creating, removing and renaming items.
namespace varnel::fuse_ops {

// Registers the lookup before answering, because the kernel counts an accepted entry as one
// lookup. If finish reports the kernel did not take the entry, that single count is forgotten
// again and any item the table returns is reclaimed from the work queue rather than from inside
// this reply.
void replyEntry(const KernelReplyPtr& k, const std::shared_ptr<FSItem>& item,
                const FSItemAttributes& attributes, const EntryFinish& finish) {
  FuseSession& s = k->session();
  // The same inode number fills both e.ino and the stat, so the kernel sees one identity for the
  // item.
  const std::uint64_t inode = s.inodes().addLookup(item, attributes.fileID);
  noteContents(s, item, attributes);
  fuse_entry_param e{};
  e.ino = inode;
  e.attr = toStat(attributes, inode);
  e.attr_timeout = s.options().attrTimeout;
  e.entry_timeout = s.options().entryTimeout;
  if (!finish(e)) s.reclaimLater(s.inodes().forget(inode, 1));
}

// Asks the volume for the item's attributes first, then continues with the overload above. A reply
// with neither an error nor attributes is answered with EIO.
void replyEntry(const KernelReplyPtr& k, std::shared_ptr<FSItem> item, const EntryFinish& finish) {
  FuseSession& s = k->session();
  FSAttributesReply reply(
      guarded(k,
              [k, item, finish](std::optional<FSItemAttributes> attributes, const FSError& error) {
                if (error) return k->error(error.code());
                if (!attributes) return k->error(EIO);
                replyEntry(k, item, *attributes, finish);
              }),
      errorTo(k));
  callVolume(reply, [&](const auto& h) { s.volume().getAttributes({}, item, h); });
}

// The default finish passes the kernel's acceptance result straight back, so a refused entry has
// its lookup count undone.
void replyEntry(const KernelReplyPtr& k, std::shared_ptr<FSItem> item) {
  replyEntry(k, std::move(item), [k](const fuse_entry_param& e) { return k->entry(e); });
}

// Resolves a name in a directory. Only the item comes from the volume's lookup; its attributes and
// inode come from the later replyEntry.
void opLookup(fuse_req_t req, fuse_ino_t parent, const char* name) noexcept {
  serve(req, [&](KernelReplyPtr k) {
    auto directory = itemOrReply(k, parent);
    if (!directory) return;
    FSItemAndNameReply reply(guarded(k,
                                     [k](const std::shared_ptr<FSItem>& item,
                                         const std::optional<FSFileName>&, const FSError& error) {
                                       if (error) return k->error(error.code());
                                       if (!item) return k->error(EIO);
                                       // replyEntry makes another volume call, so it is posted to
                                       // the session's queue instead of being nested inside this
                                       // reply handler.
                                       k->session().post([k, item] { replyEntry(k, item); });
                                     }),
                             errorTo(k));
    FSFileName fileName{std::string(name)};
    callVolume(reply,
               [&](const auto& h) { k->session().volume().lookupItem(fileName, directory, h); });
  });
}

// `count` is the kernel's number of lookups to drop. forget may return an item (null is ignored by
// reclaim), which goes back to the volume unless the table holds it again.
void opForget(fuse_req_t req, fuse_ino_t inode, std::uint64_t count) noexcept {
  FuseSession* s = sessionOf(req);
  try {
    s->reclaim(s->inodes().forget(inode, count));
  } catch (...) {
    // A forget has no reply to carry an error; the item stays in the table.
    logWithoutThrowing([] { Logger("filesystem").dropped(LogLevel::error, "forget_failed"); });
  }
  // A forget is always ended with fuse_reply_none, even after a failure, so libfuse can release
  // the request.
  fuse_reply_none(req);
}

// The batch is processed in order; an exception stops the loop, and the entries not yet forgotten
// keep their counts.
void opForgetMulti(fuse_req_t req, std::size_t count, fuse_forget_data* forgets) noexcept {
  FuseSession* s = sessionOf(req);
  try {
    for (std::size_t i = 0; i < count; ++i) {
      s->reclaim(s->inodes().forget(forgets[i].ino, forgets[i].nlookup));
    }
  } catch (...) {
    // As for a single forget; the rest of the batch stays in the table.
    logWithoutThrowing([] { Logger("filesystem").dropped(LogLevel::error, "forget_failed"); });
  }
  fuse_reply_none(req);
}

namespace {

// Getattr and setattr both answer with the attributes the volume replies.
FSAttributesReply attributesReply(const KernelReplyPtr& k, const std::shared_ptr<FSItem>& item,
                                  fuse_ino_t inode) {
  // Answers with the inode number the kernel sent and adds no lookup, because getattr and setattr
  // do not create entries the kernel must later forget.
  return FSAttributesReply(
      guarded(k,
              [k, item, inode](std::optional<FSItemAttributes> attributes, const FSError& error) {
                if (error) return k->error(error.code());
                if (!attributes) return k->error(EIO);
                k->attr(toStat(*attributes, inode), k->session().options().attrTimeout);
                noteContents(k->session(), item, *attributes);
              }),
      errorTo(k));
}

}  // namespace

// Attributes come fresh from the volume on each call, with an empty request.
void opGetattr(fuse_req_t req, fuse_ino_t inode, fuse_file_info*) noexcept {
  serve(req, [&](KernelReplyPtr k) {
    auto item = itemOrReply(k, inode);
    if (!item) return;
    FSAttributesReply reply = attributesReply(k, item, inode);
    callVolume(reply, [&](const auto& h) { k->session().volume().getAttributes({}, item, h); });
  });
}

void opSetattr(fuse_req_t req, fuse_ino_t inode, struct stat* attr, int toSet,
               fuse_file_info*) noexcept {
  serve(req, [&](KernelReplyPtr k) {
    k->marksChange();
    auto item = itemOrReply(k, inode);
    if (!item) return;
    // Only the fields whose FUSE bits are set in toSet are copied, and each one also sets its bit
    // in validMask; the volume sees nothing else.
    FSItemSetAttributesRequest request;
    FSItemAttributes& a = request.attributes;
    if (toSet & FUSE_SET_ATTR_MODE) {
      // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type. For
      // example, 0100644 becomes 0644.
      a.mode = attr->st_mode & 07777;
      a.validMask |= kFSItemAttributeMode;
    }
    if (toSet & FUSE_SET_ATTR_UID) {
      a.uid = attr->st_uid;
      a.validMask |= kFSItemAttributeUID;
    }
    if (toSet & FUSE_SET_ATTR_GID) {
      a.gid = attr->st_gid;
      a.validMask |= kFSItemAttributeGID;
    }
    if (toSet & FUSE_SET_ATTR_SIZE) {
      a.size = static_cast<std::uint64_t>(attr->st_size);
      a.validMask |= kFSItemAttributeSize;
    }
    if (toSet & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_ATIME_NOW)) {
      // Either FUSE bit selects the field. The _NOW bit is passed to timeOrNow along with st_atim.
      a.accessTime = timeOrNow(attr->st_atim, toSet & FUSE_SET_ATTR_ATIME_NOW);
      a.validMask |= kFSItemAttributeAccessTime;
    }
    if (toSet & (FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW)) {
      a.modifyTime = timeOrNow(attr->st_mtim, toSet & FUSE_SET_ATTR_MTIME_NOW);
      a.validMask |= kFSItemAttributeModifyTime;
    }
    if (toSet & FUSE_SET_ATTR_CTIME) {
      a.changeTime = attr->st_ctim;
      a.validMask |= kFSItemAttributeChangeTime;
    }
    // The volume's answer to setAttributes holds the resulting attributes, and those are what the
    // kernel receives, exactly as for getattr.
    FSAttributesReply reply = attributesReply(k, item, inode);
    callVolume(reply, [&](const auto& h) {
      k->session().volume().setAttributes(std::move(request), item, h);
    });
  });
}

// Symlink target bytes go to the kernel unchanged. A reply with neither an error nor a target is
// answered with EIO.
void opReadlink(fuse_req_t req, fuse_ino_t inode) noexcept {
  serve(req, [&](KernelReplyPtr k) {
    auto item = itemOrReply(k, inode);
    if (!item) return;
    FSNameReply reply(guarded(k,
                              [k](std::optional<FSFileName> target, const FSError& error) {
                                if (error) return k->error(error.code());
                                if (!target) return k->error(EIO);
                                k->readlink(target->data());
                              }),
                      errorTo(k));
    callVolume(reply, [&](const auto& h) { k->session().volume().readSymbolicLink(item, h); });
  });
}

namespace {

// Create-like operations reply the new item's entry.
FSItemAndNameReply entryOfNewItem(const KernelReplyPtr& k, fuse_ino_t parent,
                                  const std::string& name) {
  // parent and name are copied into the lambdas because the answer is sent later, from the posted
  // step.
  return FSItemAndNameReply(
      guarded(k,
              [k, parent, name](const std::shared_ptr<FSItem>& item,
                                const std::optional<FSFileName>&, const FSError& error) {
                if (error) return k->error(error.code());
                if (!item) return k->error(EIO);
                k->session().post([k, item, parent, name] {
                  replyEntry(k, item, [k, parent, name](const fuse_entry_param& e) {
                    // Known before the reply: the caller's unlink may arrive on
                    // another thread the moment the kernel has it.
                    k->session().createdNames().remember(parent, name, e.ino);
                    if (k->entry(e)) return true;
                    // The kernel never saw this name, so its record is dropped. Returning false
                    // makes replyEntry undo the lookup count.
                    k->session().createdNames().forget(parent, name);
                    return false;
                  });
                });
              }),
      errorTo(k));
}

// Shared by mknod and mkdir. creationAttributes turns the mode and type into the volume's creation
// request.
void createNode(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
                FSItemType type) noexcept {
  serve(req, [&](KernelReplyPtr k) {
    k->marksChange();
    auto directory = itemOrReply(k, parent);
    if (!directory) return;
    FSFileName fileName{std::string(name)};
    const auto request = creationAttributes(mode, type);
    callVolume(entryOfNewItem(k, parent, name), [&](const auto& h) {
      k->session().volume().createItem(fileName, type, directory, request, h);
    });
  });
}

}  // namespace

// The device number is ignored; the item type is taken from the mode through itemType.
void opMknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t) noexcept {
  createNode(req, parent, name, mode, itemType(mode));
}

void opMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) noexcept {
  createNode(req, parent, name, mode, FSItemType::directory);
}

// Symlinks are created with mode 0777. The link target travels to the volume as an FSFileName.
void opSymlink(fuse_req_t req, const char* link, fuse_ino_t parent, const char* name) noexcept {
  serve(req, [&](KernelReplyPtr k) {
    k->marksChange();
    auto directory = itemOrReply(k, parent);
    if (!directory) return;
    FSFileName fileName{std::string(name)};
    FSFileName contents{std::string(link)};
    const auto request = creationAttributes(0777, FSItemType::symlink);
    callVolume(entryOfNewItem(k, parent, name), [&](const auto& h) {
      k->session().volume().createSymbolicLink(fileName, directory, request, contents, h);
    });
  });
}

// The volume's createLink answers only with a name. The entry is then built from the existing
// item, so the same inode gains one more lookup count.
void opLink(fuse_req_t req, fuse_ino_t inode, fuse_ino_t newParent, const char* newName) noexcept {
  serve(req, [&](KernelReplyPtr k) {
    k->marksChange();
    auto item = itemOrReply(k, inode);
    if (!item) return;
    auto directory = itemOrReply(k, newParent);
    if (!directory) return;
    FSNameReply reply(guarded(k,
                              [k, item](const std::optional<FSFileName>&, const FSError& error) {
                                if (error) return k->error(error.code());
                                k->session().post([k, item] { replyEntry(k, item); });
                              }),
                      errorTo(k));
    FSFileName fileName{std::string(newName)};
    callVolume(reply, [&](const auto& h) {
      k->session().volume().createLink(item, fileName, directory, h);
    });
  });
}

namespace {

// Serves both unlink and rmdir. The volume's removeItem receives the pinned item, the name and the
// directory.
void removeNode(fuse_req_t req, fuse_ino_t parent, const char* name) noexcept {
  serve(req, [&](const KernelReplyPtr& k) {
    k->marksChange();
    auto directory = itemOrReply(k, parent);
    if (!directory) return;
    FSFileName fileName{std::string(name)};
    FuseSession& s = k->session();
    lookupPinned(
        s, directory, fileName,
        guarded(k, [k, &s, directory, fileName, parent](PinnedItemPtr pinned, FSError error) {
          // A name the volume cannot find may still be one it created a
          // moment ago and the kernel still holds (a pseudo file): the
          // kernel names it by that answer, so the removal goes to it.
          if (error && error.code() == ENOENT) {
            // take removes the record. If its inode is no longer in the table, item is null and
            // the ENOENT stands.
            const std::optional<std::uint64_t> created =
                s.createdNames().take(parent, std::string(fileName.string()));
            if (std::shared_ptr<FSItem> item = created ? s.inodes().item(*created) : nullptr) {
              pinned = std::make_shared<PinnedItem>(s, std::move(item));
              error = FSError();
            }
          }
          if (error) return k->error(error.code());
          // The name is going away, so a created record for it is dropped even when the volume
          // found the item itself.
          s.createdNames().forget(parent, std::string(fileName.string()));
          // The volume's code is passed on unchanged, with a zero code as the success answer. The
          // pinned item is captured so it stays alive until the volume answers.
          FSVolumeReply reply(
              guarded(k, [k, pinned](const FSError& removeError) { k->error(removeError.code()); }),
              errorTo(k));
          callVolume(reply, [&](const auto& h) {
            s.volume().removeItem(pinned->item(), fileName, directory, h);
          });
        }));
  });
}

}  // namespace

void opUnlink(fuse_req_t req, fuse_ino_t parent, const char* name) noexcept {
  removeNode(req, parent, name);
}

void opRmdir(fuse_req_t req, fuse_ino_t parent, const char* name) noexcept {
  removeNode(req, parent, name);
}

// Looks up the source, then the destination, one after the other. A missing destination (ENOENT)
// means nothing is replaced; any other destination error is returned.
void opRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent,
              const char* newName, unsigned int flags) noexcept {
  serve(req, [&](const KernelReplyPtr& k) {
    k->marksChange();
    // Exchanging two names has no FSKit counterpart.
    if (flags & ~static_cast<unsigned>(RENAME_NOREPLACE)) return k->error(EINVAL);
    const bool noReplace = flags & RENAME_NOREPLACE;
    auto source = itemOrReply(k, parent);
    if (!source) return;
    auto destination = itemOrReply(k, newParent);
    if (!destination) return;
    FSFileName sourceName{std::string(name)};
    FSFileName destinationName{std::string(newName)};
    FuseSession& s = k->session();

    // over is null when the destination name does not exist, and the volume then receives nullptr
    // as the item to replace.
    auto rename = [k, &s, source, destination, sourceName, destinationName, parent, newParent](
                      PinnedItemPtr moved, PinnedItemPtr over) {
      FSNameReply reply(
          guarded(k,
                  [k, &s, moved, over, parent, newParent, sourceName, destinationName](
                      const std::optional<FSFileName>&, const FSError& error) {
                    // After a successful rename, neither name still refers to a freshly created
                    // item, so both records are dropped.
                    if (!error) {
                      s.createdNames().forget(parent, std::string(sourceName.string()));
                      s.createdNames().forget(newParent, std::string(destinationName.string()));
                    }
                    k->error(error.code());
                  }),
          errorTo(k));
      callVolume(reply, [&](const auto& h) {
        s.volume().renameItem(moved->item(), source, sourceName, destinationName, destination,
                              over ? over->item() : nullptr, h);
      });
    };
    lookupPinned(s, source, sourceName,
                 guarded(k, [k, &s, destination, destinationName, noReplace, rename](
                                const PinnedItemPtr& moved, const FSError& error) {
                   if (error) return k->error(error.code());
                   lookupPinned(s, destination, destinationName,
                                guarded(k, [k, moved, noReplace, rename](const PinnedItemPtr& over,
                                                                         const FSError& overError) {
                                  if (overError && overError.code() != ENOENT)
                                    return k->error(overError.code());
                                  // Example: flags equal RENAME_NOREPLACE and the destination
                                  // exists, so the answer is EEXIST and the volume is never asked
                                  // to rename.
                                  if (over && noReplace) return k->error(EEXIST);
                                  rename(moved, over);
                                }));
                 }));
  });
}

}  // namespace varnel::fuse_ops
