/*
 * Derives a volume identifier from a SHA-256 of the organization and Drive identifiers, plus a
 * proxies tag for that kind, and shapes the digest as a UUID.
 */
#include "Varnel_Extension/Volume/VolumeIdentifier.h"

#include <openssl/sha.h>

#include <string>

namespace varnel {

FSVolumeIdentifier volumeIdentifier(std::string_view organizationId, std::string_view driveId,
                                    MountDescriptor::Kind kind) {
  std::string text(organizationId);
  // The U+0000 separator keeps organization "ab" with Drive "c" apart from "a" with "bc".
  text.push_back('\0');
  text.append(driveId);
  if (kind == MountDescriptor::Kind::proxies) {
    text.push_back('\0');
    text.append("proxies");
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  FSVolumeIdentifier identifier;
  // Takes only as many leading digest bytes as the identifier holds.
  for (std::size_t i = 0; i < identifier.bytes.size(); ++i) identifier.bytes[i] = digest[i];
  // Sets the version nibble to 5 and the variant's top bits to 10, the layout of a name-based
  // UUID.
  identifier.bytes[6] = static_cast<std::uint8_t>((identifier.bytes[6] & 0x0F) | 0x50);
  identifier.bytes[8] = static_cast<std::uint8_t>((identifier.bytes[8] & 0x3F) | 0x80);
  return identifier;
}

}  // namespace varnel
