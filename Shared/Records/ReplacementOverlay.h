#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel {

// A half-open byte range [start, end); empty when start is not below end.
struct ByteRange {
  std::int64_t start = 0;
  std::int64_t end = 0;

  bool isEmpty() const { return start >= end; }
  std::int64_t length() const { return isEmpty() ? 0 : end - start; }
  bool operator==(const ByteRange&) const = default;
};

// Which bytes of a sparse staged copy still come from the remote version the
// edit started from. `dirtyRanges` stays sorted, non-empty, and neither
// overlapping nor touching.
struct ReplacementOverlay {
  std::string sourceVersionId;
  std::int64_t sourceSizeBytes = 0;   // changes only with the source version
  std::int64_t sourceValidBytes = 0;  // only ever decreases
  std::vector<ByteRange> dirtyRanges;

  bool operator==(const ReplacementOverlay&) const = default;

  // A fresh overlay over a node's current content.
  static ReplacementOverlay over(std::string versionId, std::int64_t sizeBytes) {
    return {std::move(versionId), sizeBytes, sizeBytes, {}};
  }

  // Adds a written range, merging every range it overlaps or touches. Empty
  // and inverted ranges change nothing.
  void insertDirtyRange(ByteRange range);
  // Cuts the source at n and every dirty range at n; growing changes nothing.
  void truncate(std::int64_t toSize);

  // The parts of [from, to) below `size` that lie in no dirty range.
  static std::vector<ByteRange> cleanRanges(std::int64_t from, std::int64_t to, std::int64_t size,
                                            const std::vector<ByteRange>& dirtyRanges);

  // Compact JSON, e.g. [[0,4096],[10000,10001]].
  static std::string encodeDirtyRanges(const std::vector<ByteRange>& ranges);
  // Nothing for any text that is not an array of two-integer arrays.
  static std::optional<std::vector<ByteRange>> decodeDirtyRanges(std::string_view bytes);
};

// One staged local copy of a file's new content. Without an overlay the
// staging file holds the whole content; with one, the clean ranges below the
// overlay's valid length come from the source version.
struct StagedUpload {
  std::string path;
  std::optional<ReplacementOverlay> overlay;

  bool operator==(const StagedUpload&) const = default;
};

}  // namespace varnel
