/*
 * Builds the demo's sample organization in the model: an organization entry in both DriveTree and
 * AccountDirectory, an editable and a view-only Drive, a few folders and files whose bytes are
 * stored as content versions, and an optional generated large file. It finishes by writing a usage
 * total. seedBulkFolder fills a folder with many tiny files that share one version.
 */
#include "tests/service/SampleOrganization.h"

#include <string>
#include <vector>

namespace varnel::service {
namespace {

struct SampleFile {
  const char* folder;  // nullptr at the Drive's root
  const char* name;
  const char* versionId;
  std::string content;
};

std::string csvRows() {
  std::string rows = "month,visitors,signups\n";
  // Twelve rows follow the header: month 1 gives "2026-01,1137,43" and month 12 gives
  // "2026-12,2644,76".
  for (int month = 1; month <= 12; ++month) {
    rows += "2026-" + std::string(month < 10 ? "0" : "") + std::to_string(month) + "," +
            std::to_string(1000 + month * 137) + "," + std::to_string(40 + month * 3) + "\n";
  }
  return rows;
}

// Larger than one block of the cache, and every byte tells its offset.
std::string patternBytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    // Uses the same generatedByte formula as generated versions, so these bytes equal those of a
    // generated version of the same size.
    bytes[i] = ServiceModel::generatedByte(static_cast<std::int64_t>(i));
  }
  return bytes;
}

}  // namespace

SampleOrganization seedSampleOrganization(ServiceModel& model, std::size_t largeFileBytes) {
  SampleOrganization sample{"org_sample", "drv_01jdem0dr1ve00000000000000",
                            "drv_01jdem0arch1ve000000000000", "", ""};
  DriveTree& tree = model.driveTree();
  // Usage starts at zero here and is replaced by setUsage once every file's size is known.
  tree.addOrganization(sample.organizationId, {0, 50'000'000'000});
  model.accountDirectory().addOrganization(sample.organizationId, "Sample Organization");
  tree.addDrive({sample.driveId, sample.organizationId, "Studio", "Studio", DrivePermission::edit});
  tree.addDrive(
      {sample.readOnlyDriveId, sample.organizationId, "Archive", "Archive", DrivePermission::view});

  StorageNode projects = tree.addFolder(sample.driveId, std::nullopt, "Projects");
  StorageNode notes = tree.addFolder(sample.driveId, std::nullopt, "Notes");
  StorageNode renders = tree.addFolder(sample.driveId, projects.id, "Renders");
  const std::string kFolders[] = {projects.id, notes.id, renders.id};
  // Maps a SampleFile's folder name to its id; null means the root, and any name other than
  // Projects or Notes gives Renders.
  auto folderId = [&](const char* name) -> std::optional<std::string> {
    if (!name) return std::nullopt;
    if (std::string(name) == "Projects") return kFolders[0];
    if (std::string(name) == "Notes") return kFolders[1];
    return kFolders[2];
  };

  const SampleFile files[] = {
      {nullptr, "Welcome.txt", "ver_sample_welcome",
       "Welcome to Varnel.\nThis Drive is served by the local stand-in of the service.\n"},
      {"Notes", "Meeting notes.md", "ver_sample_notes",
       "# Weekly sync\n\n- Ship the sync engine\n- Review the upload coordinator\n"},
      {"Projects", "Visitors.csv", "ver_sample_csv", csvRows()},
      {"Renders", "frame-0001.raw", "ver_sample_frame", patternBytes(3 * 1024 * 1024 + 123)},
  };
  std::int64_t used = 0;
  for (const SampleFile& f : files) {
    model.putContentVersion(f.versionId, f.content);
    const auto size = static_cast<std::int64_t>(f.content.size());
    tree.addFile(sample.driveId, folderId(f.folder), f.name, f.versionId, size);
    used += size;
  }
  // A second file on the welcome version, trashed at once; its size is left out of the usage
  // total.
  StorageNode old = tree.addFile(sample.driveId, notes.id, "Old draft.txt", "ver_sample_welcome",
                                 static_cast<std::int64_t>(files[0].content.size()));
  tree.trash(old.id);

  // Zero skips the large file and leaves largeFilePath and largeFileVersionId empty.
  if (largeFileBytes > 0) {
    sample.largeFilePath = "Large.bin";
    sample.largeFileVersionId = "ver_sample_large";
    // Computed as it is served: the file may be gigabytes long.
    model.putGeneratedContentVersion(sample.largeFileVersionId,
                                     static_cast<std::int64_t>(largeFileBytes));
    tree.addFile(sample.driveId, std::nullopt, sample.largeFilePath, sample.largeFileVersionId,
                 static_cast<std::int64_t>(largeFileBytes));
    used += static_cast<std::int64_t>(largeFileBytes);
  }

  model.putContentVersion("ver_sample_archive", "Kept for reference.\n");
  // The 20 bytes are the length of the archive text, and setUsage below adds them to the total as
  // well.
  tree.addFile(sample.readOnlyDriveId, std::nullopt, "Read me.txt", "ver_sample_archive", 20);
  tree.setUsage(sample.organizationId, {used + 20, 50'000'000'000});
  return sample;
}

namespace {

// Numbered names of a fixed width, so the listing order is the numeric one.
std::string numbered(const char* stem, std::size_t number, int width, const char* suffix) {
  std::string digits = std::to_string(number);
  if (static_cast<int>(digits.size()) < width) {
    // Shorter numbers get leading zeros and longer ones are kept whole, so numbered("file-",
    // 123456, 5, ".txt") gives "file-123456.txt".
    digits.insert(0, static_cast<std::size_t>(width) - digits.size(), '0');
  }
  return stem + digits + suffix;
}

}  // namespace

void seedBulkFolder(ServiceModel& model, const std::string& driveId, const std::string& name,
                    std::size_t files, std::size_t folders) {
  static const std::string kVersion = "ver_seeded_small";
  static const std::string kContent = "seeded by the stand-in\n";
  // Each call puts the shared version again, replacing its bytes with the same text.
  model.putContentVersion(kVersion, kContent);
  DriveTree& tree = model.driveTree();
  const StorageNode top = tree.addFolder(driveId, std::nullopt, name);
  std::vector<std::string> parents;
  for (std::size_t i = 1; i <= folders; ++i) {
    parents.push_back(tree.addFolder(driveId, top.id, numbered("folder-", i, 3, "")).id);
  }
  // Without subfolders, the files go straight into the top folder.
  if (parents.empty()) parents.push_back(top.id);
  for (std::size_t i = 1; i <= files; ++i) {
    // Files are spread round-robin over parents: with 3 folders, file 1 goes to folder-001, file 3
    // to folder-003 and file 4 back to folder-001.
    tree.addFile(driveId, parents[(i - 1) % parents.size()], numbered("file-", i, 5, ".txt"),
                 kVersion, static_cast<std::int64_t>(kContent.size()));
  }
}

}  // namespace varnel::service
