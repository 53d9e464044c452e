/*
 * Checks OverlayChecksum::contentChecksum against a plain CRC64NVME of the content a sparse staged
 * copy stands for. StagedCopy writes and resizes a staging string while keeping its
 * ReplacementOverlay in step, and materialized() rebuilds the expected bytes from staging plus the
 * clean source ranges. run() gives contentChecksum the staging bytes, a counting
 * MemoryVersionReader over the source and, optionally, the whole source's checksum. It then
 * reports how many source bytes were read, which shows whether the source checksum was combined or
 * the clean ranges were read. Further tests cover the read limit, 8 MiB chunking, read-length and
 * reader errors, overlays reaching past the content, and fileReader.
 */
#include "Varnel_Extension/Checksum/OverlayChecksum.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <stdexcept>

#include "Shared/Base/Error.h"
#include "Varnel_Extension/Checksum/CRC64NVME.h"
#include "tests/Varnel_Extension/Checksum/PatternedBytes.h"

namespace varnel {
namespace {

using testing_support::patterned;

// The remote versions, in memory, counting what is read of them.
class MemoryVersionReader : public VersionContentReader {
 public:
  explicit MemoryVersionReader(std::string content) : content_(std::move(content)) {}

  // Returns the bytes in [offset, offset + length) clipped to fileSize, or an empty string for an
  // empty or out-of-range request; only bytes actually returned count toward bytesRead and
  // readSizes. The expectations check that versionReader passes on the overlay's version id and
  // source size unchanged.
  std::string read(const std::string& versionId, std::int64_t fileSize, std::int64_t offset,
                   std::int64_t length) override {
    EXPECT_EQ(versionId, "ver_source");
    EXPECT_EQ(fileSize, static_cast<std::int64_t>(content_.size()));
    if (offset < 0 || length <= 0 || offset >= fileSize) return {};
    std::int64_t end = std::min(fileSize, offset + length);
    bytesRead += end - offset;
    readSizes.push_back(end - offset);
    return content_.substr(static_cast<std::size_t>(offset),
                           static_cast<std::size_t>(end - offset));
  }

  std::int64_t bytesRead = 0;
  std::vector<std::int64_t> readSizes;

 private:
  std::string content_;
};

// A sparse staged copy as the volume keeps it: bytes below the valid length
// outside dirty ranges mean nothing (filled with 0xEE here so that reading
// them shows), growth first cuts the overlay at the old end.
struct StagedCopy {
  std::string source;
  std::string staging;
  ReplacementOverlay overlay;

  // Staging starts at the source's size and filled with filler, so only bytes later written into
  // dirty ranges hold real staged content.
  explicit StagedCopy(std::string src)
      : source(std::move(src)),
        staging(source.size(), '\xEE'),
        overlay(ReplacementOverlay::over("ver_source", static_cast<std::int64_t>(source.size()))) {}

  StagedCopy& write(std::int64_t offset, std::size_t n) {
    // A write starting past the end first grows the copy to its offset, leaving a zero-filled gap:
    // for a 64-byte source, write(80, 20) cuts the overlay at 64, zero-fills [64, 80) and then
    // writes [80, 100).
    if (offset > static_cast<std::int64_t>(staging.size())) resize(offset);
    // Seeding by the offset plus 99, unlike the sources' small seeds, makes a write landing in the
    // wrong place, or source bytes showing through, change the checksum.
    std::string bytes = patterned(n, static_cast<std::uint32_t>(offset) + 99);
    if (offset + static_cast<std::int64_t>(n) > static_cast<std::int64_t>(staging.size())) {
      overlay.truncate(static_cast<std::int64_t>(staging.size()));
      staging.resize(static_cast<std::size_t>(offset) + n, '\0');
    }
    staging.replace(static_cast<std::size_t>(offset), n, bytes);
    overlay.insertDirtyRange({offset, offset + static_cast<std::int64_t>(n)});
    return *this;
  }

  StagedCopy& resize(std::int64_t n) {
    // Shrinking cuts the overlay at the new length, but growing never cuts above the old length,
    // so grown bytes never count as source: resize(40) then resize(150) on a 100-byte source cuts
    // at 40 both times.
    overlay.truncate(std::min<std::int64_t>(n, static_cast<std::int64_t>(staging.size())));
    staging.resize(static_cast<std::size_t>(n), '\0');
    return *this;
  }

  // Builds the expected content without contentChecksum: staging with every clean range replaced
  // by source bytes. A contentChecksum that read a clean range from staging would pick up 0xEE
  // filler and miss this checksum.
  std::string materialized() const {
    std::string out = staging;
    for (const ByteRange& r :
         ReplacementOverlay::cleanRanges(0, static_cast<std::int64_t>(out.size()),
                                         overlay.sourceValidBytes, overlay.dirtyRanges)) {
      out.replace(
          static_cast<std::size_t>(r.start), static_cast<std::size_t>(r.length()),
          source.substr(static_cast<std::size_t>(r.start), static_cast<std::size_t>(r.length())));
    }
    return out;
  }
};

struct Outcome {
  std::optional<std::uint64_t> checksum;
  std::int64_t sourceBytesRead = 0;
};

// Uses the staging string as the staged reader and a fresh counting reader over the source.
// withSourceChecksum adds the CRC of the whole source, which makes combining possible.
// sourceBytesRead stays 0 when nothing is read, including when the limit refuses.
Outcome run(const StagedCopy& copy, bool withSourceChecksum,
            std::int64_t limit = OverlayChecksum::kDefaultMaxSourceBytes) {
  MemoryVersionReader reader(copy.source);
  auto staged = [&](std::int64_t start, std::int64_t end) {
    return copy.staging.substr(static_cast<std::size_t>(start),
                               static_cast<std::size_t>(end - start));
  };
  std::optional<std::uint64_t> sourceChecksum;
  if (withSourceChecksum) sourceChecksum = CRC64NVME::checksum(copy.source);
  Outcome out;
  out.checksum = OverlayChecksum::contentChecksum(
      sourceChecksum, static_cast<std::int64_t>(copy.staging.size()), limit, staged,
      OverlayChecksum::versionReader(reader, copy.overlay.sourceVersionId,
                                     copy.overlay.sourceSizeBytes),
      OverlayChecksum::Source::of(copy.overlay));
  out.sourceBytesRead = reader.bytesRead;
  return out;
}

TEST(OverlayChecksumTest, MatchesPlainChecksumOfMaterializedContent) {
  struct Case {
    const char* name;
    std::function<StagedCopy()> make;
    bool withSourceChecksum;
    std::int64_t expectedSourceBytesRead;  // tells which method ran
  };
  // Counts follow two rules: combining reads the source bytes under dirty ranges below the valid
  // length, and reading reads the clean bytes. For dirty [2, 5) in 10 bytes that is 3 against 7.
  // When both are possible the smaller wins, as in "mostly dirty", where reading's 10 beats
  // combining's 90.
  const std::vector<Case> cases = {
      {"untouched, combining reads nothing", [] { return StagedCopy(patterned(4096, 1)); }, true,
       0},
      {"untouched, reading", [] { return StagedCopy(patterned(4096, 1)); }, false, 4096},
      {"dirty [2,5), combining", [] { return std::move(StagedCopy(patterned(10, 2)).write(2, 3)); },
       true, 3},
      {"dirty [2,5), reading", [] { return std::move(StagedCopy(patterned(10, 2)).write(2, 3)); },
       false, 7},
      {"several dirty ranges, clean range at the end",
       [] {
         return std::move(
             StagedCopy(patterned(5000, 3)).write(0, 10).write(100, 900).write(2000, 1));
       },
       true, 911},
      {"dirty at the very end",
       [] { return std::move(StagedCopy(patterned(300, 4)).write(290, 10)); }, true, 10},
      {"grown past the source by a write",
       [] { return std::move(StagedCopy(patterned(64, 5)).write(80, 20)); }, true, 0},
      {"overwrite across the source end",
       [] { return std::move(StagedCopy(patterned(64, 6)).write(60, 20)); }, true, 4},
      {"truncated then grown never combines",
       [] {
         // Once the valid length falls to 40, below the 100-byte source, the whole-source checksum
         // cannot be combined, so the 40 clean bytes are read.
         return std::move(StagedCopy(patterned(100, 7)).resize(40).resize(150).write(120, 10));
       },
       true, 40},
      {"truncated below a dirty range",
       [] { return std::move(StagedCopy(patterned(100, 8)).write(10, 50).resize(30)); }, true, 10},
      {"truncated to zero then written, combining",
       [] { return std::move(StagedCopy(patterned(100, 9)).resize(0).write(0, 10).write(50, 5)); },
       true, 0},
      {"empty source grown", [] { return std::move(StagedCopy(std::string()).write(0, 33)); }, true,
       0},
      {"emptied", [] { return std::move(StagedCopy(patterned(100, 10)).resize(0)); }, true, 0},
      {"mostly dirty: reading is cheaper",
       [] { return std::move(StagedCopy(patterned(100, 11)).write(0, 90)); }, true, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StagedCopy copy = c.make();
    Outcome out = run(copy, c.withSourceChecksum);
    ASSERT_TRUE(out.checksum.has_value());
    EXPECT_EQ(*out.checksum, CRC64NVME::checksum(copy.materialized()));
    EXPECT_EQ(out.sourceBytesRead, c.expectedSourceBytesRead);
  }
}

TEST(OverlayChecksumTest, NothingWhenTheChosenMethodWouldReadOverTheLimit) {
  StagedCopy copy(patterned(1000, 12));
  copy.write(0, 300);
  // Reading: 700 clean bytes.
  EXPECT_EQ(run(copy, false, 699).checksum, std::nullopt);
  // The limit is checked before reading: a refused call reads no source bytes at all.
  EXPECT_EQ(run(copy, false, 699).sourceBytesRead, 0);
  EXPECT_TRUE(run(copy, false, 700).checksum.has_value());
  // Combining: 300 dirty bytes below the valid length.
  EXPECT_EQ(run(copy, true, 299).checksum, std::nullopt);
  EXPECT_TRUE(run(copy, true, 300).checksum.has_value());
}

TEST(OverlayChecksumTest, LargeRangesAreReadInEightMiBChunks) {
  const std::int64_t mib = 1024 * 1024;
  // With no source checksum and one dirty byte at 20 MiB, the clean ranges are [0, 20 MiB) and [20
  // MiB + 1, 21 MiB). The first is read as 8 + 8 + 4 MiB and the second in one read of MiB - 1,
  // while the staged reader is asked only for the dirty byte.
  StagedCopy copy(patterned(static_cast<std::size_t>(21 * mib), 13));
  copy.write(20 * mib, 1);
  MemoryVersionReader reader(copy.source);
  std::vector<std::int64_t> stagedSizes;
  auto staged = [&](std::int64_t start, std::int64_t end) {
    stagedSizes.push_back(end - start);
    return copy.staging.substr(static_cast<std::size_t>(start),
                               static_cast<std::size_t>(end - start));
  };
  auto result = OverlayChecksum::contentChecksum(
      std::nullopt, static_cast<std::int64_t>(copy.staging.size()),
      OverlayChecksum::kDefaultMaxSourceBytes, staged,
      OverlayChecksum::versionReader(reader, "ver_source", copy.overlay.sourceSizeBytes),
      OverlayChecksum::Source::of(copy.overlay));
  EXPECT_EQ(result, CRC64NVME::checksum(copy.materialized()));
  EXPECT_EQ(reader.readSizes, (std::vector<std::int64_t>{8 * mib, 8 * mib, 4 * mib, mib - 1}));
  EXPECT_EQ(stagedSizes, (std::vector<std::int64_t>{1}));
}

TEST(OverlayChecksumTest, WrongReadLengthIsEIOAndReaderErrorsPassThrough) {
  StagedCopy copy(patterned(100, 14));
  copy.write(10, 10);
  // Dirty [10, 20) in 100 bytes, with a limit of 1000 so that both methods run.
  const auto source = OverlayChecksum::Source::of(copy.overlay);
  auto good = [&](std::int64_t start, std::int64_t end) {
    return copy.staging.substr(static_cast<std::size_t>(start),
                               static_cast<std::size_t>(end - start));
  };
  auto shortRead = [&](std::int64_t start, std::int64_t end) { return good(start, end - 1); };
  auto longRead = [&](std::int64_t start, std::int64_t end) { return good(start, end) + "x"; };
  auto failing = [](std::int64_t, std::int64_t) -> std::string {
    throw std::runtime_error("offline");
  };

  for (bool combining : {false, true}) {
    SCOPED_TRACE(combining ? "combining" : "reading");
    std::optional<std::uint64_t> sum;
    if (combining) sum = CRC64NVME::checksum(copy.source);
    // A staged or version reader returning one byte too few or too many fails with an EIO
    // PosixError under either method.
    for (const OverlayChecksum::RangeReader& bad :
         {OverlayChecksum::RangeReader(shortRead), OverlayChecksum::RangeReader(longRead)}) {
      try {
        // good serves staging bytes even as the version reader, which is enough here because only
        // errors are checked, not the sum.
        OverlayChecksum::contentChecksum(sum, 100, 1000, bad, good, source);
        ADD_FAILURE() << "no error";
      } catch (const PosixError& e) {
        EXPECT_EQ(e.posixCode(), EIO);
      }
      EXPECT_THROW(OverlayChecksum::contentChecksum(sum, 100, 1000, good, bad, source), PosixError);
    }
    // An exception thrown by the version reader reaches the caller as it was thrown, not as a
    // PosixError.
    EXPECT_THROW(OverlayChecksum::contentChecksum(sum, 100, 1000, good, failing, source),
                 std::runtime_error);
  }
}

TEST(OverlayChecksumTest, AnOverlayReachingPastTheContentCountsOnlyWhatIsInside) {
  // A staging file shorter than its overlay's source (valid length and a
  // dirty range past its end): the content is still the file's length, and
  // the source checksum, which covers bytes beyond it, cannot be combined.
  const std::string source = patterned(100, 16);
  std::string staging = patterned(60, 17);
  // Both lengths are 100 and the dirty ranges are [10, 20) and [50, 80), against 60 bytes of
  // content: only [10, 20) and [50, 60) come from staging, the rest from the source's first 60
  // bytes.
  const OverlayChecksum::Source overlay{100, 100, {{10, 20}, {50, 80}}};
  std::string content = source.substr(0, 60);
  content.replace(10, 10, staging.substr(10, 10));
  content.replace(50, 10, staging.substr(50, 10));
  auto read = [](const std::string& bytes) {
    // The returned reader refers to its string, which outlives every call in this test.
    return [&bytes](std::int64_t start, std::int64_t end) {
      return bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
    };
  };
  for (bool withSum : {false, true}) {
    SCOPED_TRACE(withSum);
    std::optional<std::uint64_t> sum;
    if (withSum) sum = CRC64NVME::checksum(source);
    EXPECT_EQ(OverlayChecksum::contentChecksum(sum, 60, 1000, read(staging), read(source), overlay),
              CRC64NVME::checksum(content));
  }
}

TEST(OverlayChecksumTest, FileReaderReadsRangesOfAnOpenFile) {
  char path[] = "/tmp/varnel-checksum-XXXXXX";
  // Unlinking right after mkstemp leaves the descriptor as the only handle, so the file is gone
  // even if an assertion returns before close.
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  const std::string content = patterned(1000, 15);
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  auto reader = OverlayChecksum::fileReader(fd);
  EXPECT_EQ(reader(10, 20), content.substr(10, 10));
  EXPECT_EQ(reader(990, 1010), content.substr(990));  // short at the end
  ::close(fd);
}

}  // namespace
}  // namespace varnel
