#pragma once

#include <cstdint>

namespace varnel {

// FSKit item identifier: the number the kernel knows an item by. The volume's
// root folder is 2 (its parent 1); at the FUSE edge the root is FUSE_ROOT_ID.
using FSItemIdentifier = std::uint64_t;
inline constexpr FSItemIdentifier kFSItemIdentifierParentOfRoot = 1;
inline constexpr FSItemIdentifier kFSItemIdentifierRootDirectory = 2;

enum class FSItemType : std::uint8_t {
  unknown = 0,
  file = 1,
  directory = 2,
  symlink = 3,
  fifo = 4,
  charDevice = 5,
  blockDevice = 6,
  socket = 7,
};

// Base of the items a volume hands out (by lookup, create, activate). Its
// identity is the object itself: the layer tells items apart by pointer and
// keeps each one alive (through std::shared_ptr) while the kernel may still
// name it; a volume subclasses it with whatever it needs to find the thing
// the item stands for. The layer never reads or writes an item's fields.
class FSItem {
 public:
  FSItem() = default;
  FSItem(const FSItem&) = delete;
  FSItem& operator=(const FSItem&) = delete;
  virtual ~FSItem() = default;
};

}  // namespace varnel
