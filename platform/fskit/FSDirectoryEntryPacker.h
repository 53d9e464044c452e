#pragma once

#include <cstdint>
#include <memory>

#include "platform/fskit/FSFileName.h"
#include "platform/fskit/FSItem.h"
#include "platform/fskit/FSItemAttributes.h"

namespace varnel {

// A position in a directory listing, chosen by the volume: the cookie an
// entry carries is where the next page starts. 0 starts at the beginning.
using FSDirectoryCookie = std::uint64_t;
inline constexpr FSDirectoryCookie kFSDirectoryCookieInitial = 0;

// A volume's fingerprint of one listing. The caller passes back the verifier
// the previous page replied; a volume whose listing changed since replies
// ESTALE. 0 means "no listing seen yet".
using FSDirectoryVerifier = std::uint64_t;
inline constexpr FSDirectoryVerifier kFSDirectoryVerifierInitial = 0;

// Collects the entries of one page of an enumeration. Not thread-safe: one
// enumeration owns it, on the thread it is called on or in the one task it
// is handed to, until the enumeration replies. Using it after the reply is a
// programming error (the page is gone).
class FSDirectoryEntryPacker {
 public:
  virtual ~FSDirectoryEntryPacker() = default;

  // Adds one entry. Returns true when the entry was packed, false when the
  // page is full: that entry is not part of the page, and the enumeration
  // stops and replies; the next page starts at that entry's cookie.
  // `attributes` is given only when the enumeration was asked for them.
  // With them a volume may hand the entry's `item` too, as a lookup of the
  // name would reply it: the packer then holds the item as it holds a
  // looked-up one (and has it reclaimed once nothing holds it any more), so
  // the kernel learns of a whole listing without a lookup per entry.
  virtual bool packEntry(const FSFileName& name, FSItemType itemType, FSItemIdentifier itemID,
                         FSDirectoryCookie nextCookie, const FSItemAttributes* attributes = nullptr,
                         std::shared_ptr<FSItem> item = nullptr) = 0;
};

}  // namespace varnel
