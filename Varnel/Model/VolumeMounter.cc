/*
 * Mounts and unmounts one volume of a Drive by running external tools through runSystemTool,
 * either waiting on the calling thread or on a thread of their own behind a std::future. Work that
 * can fail before any tool runs (writing the descriptor, checking a mount name) happens on the
 * calling thread, and its error comes back as an already failed future, so callers of the detached
 * forms see every failure through the future alone. The mount check needs no tool: it compares the
 * mount table with the resolved mount root.
 */
#include "Varnel/Model/VolumeMounter.h"

#include <unistd.h>

#include "Shared/Base/Error.h"
#include "Shared/Records/StorageClientError.h"
#include "Shared/Support/Configuration.h"
#include "Varnel/Model/MountNames.h"
#include "Varnel/Model/MountTable.h"
#include "Varnel/Model/SystemTool.h"

namespace varnel {
namespace {

// Builds a future that already holds `error`, so a failure on the calling thread reaches the
// caller the same way as one thrown on the worker thread.
template <typename T>
std::future<T> failed(std::exception_ptr error) {
  std::promise<T> promise;
  promise.set_exception(std::move(error));
  return promise.get_future();
}

// A folder name from the model's maps as one path component: nothing the
// model holds may make fusermount3 unmount something outside the root.
std::filesystem::path mountPointIn(const std::filesystem::path& root,
                                   const std::string& mountName) {
  // Rejects "", ".", ".." and any name holding a slash: "../etc" and "a/b" both fail here, since
  // either would lead `root / mountName` outside or below the root's own folders.
  if (mountName.empty() || mountName == "." || mountName == ".." ||
      mountName.find('/') != std::string::npos) {
    throw StorageClientError::invalidResponse();
  }
  return root / mountName;
}

}  // namespace

// Both phrases must appear: a failure text holding only "File exists" returns false.
bool mountHelperSaysAlreadyMounted(std::string_view errorText) {
  return errorText.find("Final mount step ended with error") != std::string_view::npos &&
         errorText.find("File exists") != std::string_view::npos;
}

VolumeMounter::VolumeMounter(MountPlaces places, MountTools tools)
    : places_(std::move(places)), tools_(std::move(tools)) {}

std::future<std::string> VolumeMounter::mountDetached(
    const Drive& drive, MountDescriptor::Kind kind,
    const std::map<std::string, std::string>& folderNames) const {
  MountDescriptorPaths paths;
  try {
    // Any throw of the writing, PosixError included, is caught below and turned into a failed
    // future rather than escaping the call.
    paths = writeMountDescriptor(places_, drive, kind, folderNames);
  } catch (...) {
    return failed<std::string>(std::current_exception());
  }
  // The command is built here on the calling thread, and the lambda holds its own copy of the
  // mounter, so it does not depend on this object outliving the call.
  return runDetached<std::string>([mounter = *this, command = mountCommand(tools_, paths),
                                   mountPoint = paths.mountPoint,
                                   resourceName = paths.descriptorFile.filename().string()] {
    std::string folderName = mountPoint.filename().string();
    try {
      // Errors other than a time-out are not caught here and leave the lambda as they are, ending
      // in the future.
      runSystemTool(command.tool, command.arguments, command.timeout);
    } catch (const SystemToolTimeout&) {
      // A helper stopped part way may have left its mount behind with a
      // daemon that never answers: detached, the folder answers again and
      // the Drive can be turned on anew.
      if (mounter.isVolumeMounted(folderName, resourceName)) {
        // Errors of the check itself never get here: isVolumeMounted answers false instead of
        // throwing.
        try {
          const ToolCommand detach = lazyUnmountCommand(mounter.tools(), mountPoint);
          runSystemTool(detach.tool, detach.arguments, detach.timeout);
        } catch (const Error&) {
          // The time-out is the failure to tell; a later reconciliation
          // lists the dead mount and a polling pass detaches it.
        }
      }
      // Rethrows the time-out even when the detach succeeded, so the future reports the failed
      // mount rather than a folder name.
      throw;
    }
    return folderName;
  });
}

std::future<void> VolumeMounter::unmountDetached(const std::string& mountName) const {
  return runUnmount(mountName, unmountCommand);
}

std::future<void> VolumeMounter::unmountLazilyDetached(const std::string& mountName) const {
  return runUnmount(mountName, lazyUnmountCommand);
}

// Both unmount forms share this path and differ only in `makeCommand`: a bad name becomes a failed
// future before any thread starts, and only then does the tool run detached.
std::future<void> VolumeMounter::runUnmount(const std::string& mountName,
                                            UnmountCommand makeCommand) const {
  std::filesystem::path mountPoint;
  try {
    mountPoint = mountPointIn(places_.mountRoot(), mountName);
  } catch (...) {
    return failed<void>(std::current_exception());
  }
  ToolCommand command = makeCommand(tools_, mountPoint);
  return runSystemToolDetached(std::move(command.tool), std::move(command.arguments),
                               command.timeout);
}

void VolumeMounter::unmount(const std::string& mountName) const {
  // Unlike the detached forms, a bad name throws StorageClientError::invalidResponse() here
  // directly.
  unmountMountPoint(mountPointIn(places_.mountRoot(), mountName));
}

void VolumeMounter::unmountMountPoint(const std::filesystem::path& mountPoint) const {
  const ToolCommand command = unmountCommand(tools_, mountPoint);
  runSystemTool(command.tool, command.arguments, command.timeout);
}

bool VolumeMounter::isVolumeMounted(const std::string& mountName,
                                    const std::string& resourceName) const {
  // The mount table is compared against the resolved root, so a root it cannot resolve (an Error)
  // answers false rather than throwing.
  std::string root;
  try {
    root = realMountRootPath(places_.mountRoot());
  } catch (const Error&) {
    return false;
  }
  // An absent table also means false.
  const std::optional<std::vector<MountTableEntry>> table = readMountTable();
  return table &&
         varnel::isVolumeMounted(*table, root, mountName, resourceName, fileSystemShortName());
}

}  // namespace varnel
