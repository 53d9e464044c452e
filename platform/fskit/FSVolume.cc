/*
 * Supplies FSVolume's non-virtual parts: the identifier's UUID text, a default createFile that
 * forwards to createItem and replies no attributes, and the lock-guarded contents-changed handler.
 */
#include "platform/fskit/FSVolume.h"

#include <cstdio>
#include <utility>

namespace varnel {

std::string FSVolumeIdentifier::uuidString() const {
  std::string text;
  text.reserve(36);
  char hex[3];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // A dash before bytes 4, 6, 8 and 10 splits the 32 hex digits 8-4-4-4-12, making 36 characters
    // in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    // hex holds the two digits plus snprintf's terminator, and only the two digits are appended.
    std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned>(bytes[i]));
    text.append(hex, 2);
  }
  return text;
}

void FSVolume::createFile(const FSFileName& name, std::shared_ptr<FSItem> directory,
                          const FSItemSetAttributesRequest& attributes, FSCreatedFileReply reply) {
  auto stop = reply.stopToken();
  // Copied before reply is moved into the value lambda, so the error path still reaches the same
  // shared state; only one of the two replies counts.
  FSCreatedFileReply failReply = reply;
  createItem(name, FSItemType::file, std::move(directory), attributes,
             FSItemAndNameReply(
                 [reply = std::move(reply)](
                     const std::shared_ptr<FSItem>& item, const std::optional<FSFileName>&,
                     const FSError& error) { reply(item, std::nullopt, error); },
                 [failReply = std::move(failReply)](int code) { failReply.fail(FSError(code)); },
                 std::move(stop)));
}

void FSVolume::setContentsChangedHandler(ContentsChangedHandler handler) {
  MutexLock lock(contentsChangedLock_);
  contentsChanged_ = std::move(handler);
}

void FSVolume::contentsChanged(const std::shared_ptr<FSItem>& item) {
  // Called under the lock, so a handler being cleared never runs after.
  MutexLock lock(contentsChangedLock_);
  if (contentsChanged_) contentsChanged_(item);
}

}  // namespace varnel
