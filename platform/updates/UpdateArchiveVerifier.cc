/*
 * Checks a downloaded archive against its feed entry, cheapest test first. The path must open
 * without following a link onto a regular file whose size equals the feed's length. Its SHA-256
 * must equal the feed's digest, and its Ed25519 signature must verify against the key decoded at
 * construction. Each failure throws UpdateError(validationFailed) with one shared opening phrase.
 * The file is mapped read-only so the whole archive goes to the one-shot signature check.
 */
#include "platform/updates/UpdateArchiveVerifier.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "Shared/Base/Base64.h"
#include "Shared/Base/Concat.h"
#include "Shared/Base/FileDescriptor.h"
#include "platform/updates/UpdateError.h"

namespace varnel {
namespace {

template <typename... Pieces>
[[noreturn]] void refuseRelease(const Pieces&... pieces) {
  throw UpdateError(UpdateError::validationFailed,
                    concat("The update was refused: ", pieces..., "."));
}

// Two lower-case hex digits per byte, high nibble first: the byte 0xA7 becomes "a7", so a 32-byte
// digest gives 64 characters.
std::string hex(const unsigned char* bytes, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    text.push_back(digits[bytes[i] >> 4]);
    text.push_back(digits[bytes[i] & 0xf]);
  }
  return text;
}

// The archive mapped read-only: Ed25519 signs the whole message at once, and a
// mapping keeps a large archive out of the heap.
class MappedFile {
 public:
  MappedFile(const void* data, std::size_t size) : data_(data), size_(size) {}
  // Unmaps only a mapping that exists and has some length.
  ~MappedFile() {
    if (data_ != nullptr && size_ > 0) munmap(const_cast<void*>(data_), size_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  const unsigned char* bytes() const { return static_cast<const unsigned char*>(data_); }
  std::size_t size() const { return size_; }

 private:
  const void* data_;
  std::size_t size_;
};

}  // namespace

UpdateArchiveVerifier::UpdateArchiveVerifier(const std::string& publicEDKey) {
  std::optional<std::string> raw = base64::decode(publicEDKey);
  // An Ed25519 public key is exactly 32 raw bytes, so any other decoded length is refused before
  // any archive is looked at.
  if (!raw || raw->size() != 32)
    refuseRelease("the release key is not a base64 Ed25519 public key");
  publicKey_ = std::move(*raw);
}

void UpdateArchiveVerifier::verify(const std::filesystem::path& archive,
                                   const UpdateItem& item) const {
  // With O_NOFOLLOW, a link at the archive's path fails to open instead of being followed.
  FileDescriptor fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0)
    refuseRelease(std::string("the download cannot be opened: "), std::strerror(errno));
  struct stat info {};
  if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
    refuseRelease("the download is not a file");
  // Comparing the size first refuses a short or padded download before any hashing.
  if (static_cast<std::uint64_t>(info.st_size) != item.length) {
    refuseRelease("the download has ", std::to_string(info.st_size), " bytes, the feed says ",
                  std::to_string(item.length));
  }

  void* data =
      mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (data == MAP_FAILED)
    refuseRelease(std::string("the download cannot be read: "), std::strerror(errno));
  MappedFile mapped(data, static_cast<std::size_t>(info.st_size));

  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(mapped.bytes(), mapped.size(), digest);
  // The digest is compared as text, so it matches only when the feed gives it as lower-case hex.
  if (hex(digest, sizeof digest) != item.sha256)
    refuseRelease("its SHA-256 differs from the feed's");

  std::optional<std::string> signature = base64::decode(item.edSignature);
  if (!signature || signature->size() != 64)
    refuseRelease("its signature is not a base64 Ed25519 signature");

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(publicKey_.data()),
                                  publicKey_.size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
  // Ed25519 takes no separate digest, hence the null digest type. The signature covers the
  // archive's own bytes and is checked in one EVP_DigestVerify call over the whole mapping.
  if (!key || !context ||
      EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    refuseRelease("the signature cannot be checked");
  }
  if (EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature->data()),
                       signature->size(), mapped.bytes(), mapped.size()) != 1) {
    refuseRelease("its signature does not match the release key");
  }
}

}  // namespace varnel
