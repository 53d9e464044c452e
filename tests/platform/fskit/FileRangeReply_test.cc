#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "Shared/Base/FileDescriptor.h"
#include "platform/fskit/InProcessMount.h"
#include "tests/platform/fskit/MountFixture.h"

namespace varnel::testing {
namespace {

constexpr std::size_t kMiB = 1 << 20;

// One stretch of a file's contents and where the volume keeps it: in a file
// of its own, behind `padding` bytes of something else, or in memory (the
// read buffer's own bytes).
struct Part {
  std::size_t length;
  bool inFile;
  std::size_t padding = 0;
};

// A memory volume whose one file "data" is answered with file ranges where
// its layout puts the bytes in files.
class FileRangeVolume final : public MemoryVolume {
 public:
  FileRangeVolume(const std::string& folder, const std::vector<Part>& layout)
      : MemoryVolume(Options{}) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < layout.size(); ++i) {
      const Part& part = layout[i];
      Stretch stretch{start, part.length, part.padding, nullptr};
      const std::string bytes = patterned(start, part.length);
      if (part.inFile) {
        const std::string path = folder + "/part-" + std::to_string(i);
        const std::string written = std::string(part.padding, '#') + bytes;
        FileDescriptor out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (out.get() < 0 || ::write(out.get(), written.data(), written.size()) !=
                                 static_cast<ssize_t>(written.size())) {
          throw std::runtime_error("cannot write a part file");
        }
        stretch.file = std::make_shared<FileDescriptor>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (stretch.file->get() < 0) throw std::runtime_error("cannot open a part file");
      }
      stretches_.push_back(std::move(stretch));
      contents_ += bytes;
      start += part.length;
    }
    addFile("data", contents_);
  }

  const std::string& contents() const { return contents_; }

  // Bytes that differ at every position, so a misplaced byte shows.
  static std::string patterned(std::size_t start, std::size_t length) {
    std::string bytes(length, '\0');
    for (std::size_t i = 0; i < length; ++i) {
      const std::size_t at = start + i;
      bytes[i] = static_cast<char>((at * 131 + at / 4099) & 0xff);
    }
    return bytes;
  }

  void read(std::shared_ptr<FSItem>, std::int64_t offset, std::int64_t length,
            std::shared_ptr<FSMutableFileDataBuffer> buffer, FSByteCountReply reply) override {
    const auto from = static_cast<std::size_t>(offset);
    if (from >= contents_.size()) return reply(0, {});
    const std::size_t to = std::min(
        {contents_.size(), from + static_cast<std::size_t>(length), from + buffer->length()});
    // Garbage where the reply must take its bytes from the files.
    std::memset(buffer->mutableBytes(), 'X', buffer->length());
    for (const Stretch& s : stretches_) {
      const std::size_t begin = std::max(from, s.start);
      const std::size_t end = std::min(to, s.start + s.length);
      if (begin >= end) continue;
      if (s.file) {
        buffer->referToFile({begin - from, s.file->get(),
                             static_cast<std::int64_t>(s.padding + (begin - s.start)), end - begin,
                             s.file});
      } else {
        std::memcpy(buffer->mutableBytes() + (begin - from), contents_.data() + begin, end - begin);
      }
    }
    reply(static_cast<std::int64_t>(to - from), {});
  }

 private:
  struct Stretch {
    std::size_t start;
    std::size_t length;
    std::size_t padding;
    std::shared_ptr<const FileDescriptor> file;
  };
  std::vector<Stretch> stretches_;
  std::string contents_;
};

// Reads `length` bytes at `offset` of an open file, however many reads it
// takes; stops at the end of the file.
std::string readAt(int fd, std::size_t offset, std::size_t length) {
  std::string bytes(length, '\0');
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n =
        ::pread(fd, bytes.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

struct LayoutCase {
  const char* name;
  std::vector<Part> layout;
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class FileRangeReplyTest : public ::testing::TestWithParam<LayoutCase> {};

INSTANTIATE_TEST_SUITE_P(Layouts, FileRangeReplyTest,
                         ::testing::Values(
                             // Every request one range, the last one short at the end of the file.
                             LayoutCase{"OneFileBehindPadding", {{3 * kMiB + 123, true, 4096 + 7}}},
                             // Requests made of several ranges at odd offsets and lengths, with
                             // the buffer's own bytes between them.
                             LayoutCase{"FilesAndOwnBytesMixed",
                                        {{100'000, true, 13},
                                         {5'000, false},
                                         {700'001, true, 0},
                                         {1, true, 9},
                                         {kMiB + 7, false},
                                         {300'000, true, 65'536},
                                         {kMiB - 5, true, 1}}},
                             // Too small to splice: the reply is copied.
                             LayoutCase{"SmallerThanTwoPages", {{5'000, true, 100}}}),
                         [](const auto& info) { return std::string(info.param.name); });

// What a volume names as ranges of its files reaches the reader exactly,
// in whole reads, in reads the kernel splits at its own page boundaries,
// and in direct reads at offsets no page boundary lines up with.
TEST_P(FileRangeReplyTest, TheReaderGetsExactlyTheNamedBytes) {
  TempDir files;
  TempDir mountDir;
  auto volume = std::make_shared<FileRangeVolume>(files.path(), GetParam().layout);
  FuseSessionOptions options;
  options.subtype = "varneltest";
  options.pendingReplyTimeout = std::chrono::seconds(10);
  InProcessMount mount(volume, mountDir.path(), options);
  struct stat st {};
  ASSERT_EQ(::stat(mountDir.path().c_str(), &st), 0);
  MountWatchdog watchdog(mountDir.path(), st.st_dev, std::chrono::seconds(60));
  const std::string path = mountDir.path() + "/data";
  const std::string& contents = volume->contents();

  {
    FileDescriptor cached(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(cached.get(), 0) << std::strerror(errno);
    EXPECT_TRUE(readAt(cached.get(), 0, contents.size() + kMiB) == contents) << "a whole read";

    FileDescriptor direct(::open(path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC));
    ASSERT_GE(direct.get(), 0) << std::strerror(errno);
    const std::size_t size = contents.size();
    const std::vector<std::pair<std::size_t, std::size_t>> reads = {
        {0, size}, {1, kMiB}, {4097, 2 * kMiB + 3}, {size / 2, size}, {size - 1, 10}, {size, 10}};
    for (const auto& [offset, length] : reads) {
      const std::string expected = offset < size ? contents.substr(offset, length) : std::string();
      EXPECT_TRUE(readAt(direct.get(), offset, length) == expected)
          << "direct read of " << length << " bytes at " << offset;
    }
  }
  mount.unmount();
  EXPECT_FALSE(watchdog.fired());
}

}  // namespace
}  // namespace varnel::testing
