/*
 * Turns an ExtensionRegistration into the setup step's text. missingExtensionRequirements lists
 * what is lacking: the helper first, then /dev/fuse, then fusermount3. Both the help text and the
 * title are derived from that one list, so they start from the same first missing thing.
 */
#include "Varnel/Model/ExtensionApprovalHelp.h"

namespace varnel {

std::vector<ExtensionRequirement> missingExtensionRequirements(
    const ExtensionRegistration& registration, std::string_view appDisplayName,
    const std::filesystem::path& mountHelper) {
  const std::string app(appDisplayName);
  std::vector<ExtensionRequirement> missing;
  if (!registration.helperExecutable) {
    // The help sentence names the helper's full path and the app's display name, so a user sees
    // exactly which file to restore.
    missing.push_back({ExtensionRequirement::Kind::mountHelper, "Reinstall " + app,
                       "The mount helper " + mountHelper.string() +
                           " is missing or cannot be run. Reinstall " + app + "."});
  }
  // The three checks are independent: all of them can fail at once, giving three entries in this
  // order.
  if (!registration.fuseDeviceUsable) {
    missing.push_back({ExtensionRequirement::Kind::fuseDevice, "Make /dev/fuse usable",
                       app + " cannot open /dev/fuse for reading and writing. Install the Debian "
                             "package fuse3 (sudo apt install fuse3), and check that the fuse "
                             "module is loaded and /dev/fuse is open to your user."});
  }
  if (!registration.unmountToolFound) {
    missing.push_back({ExtensionRequirement::Kind::unmountTool, "Install fuse3",
                       "fusermount3 is not on your PATH. Install the Debian package fuse3 "
                       "(sudo apt install fuse3)."});
  }
  return missing;
}

std::string extensionApprovalHelp(const ExtensionRegistration& registration,
                                  std::string_view appDisplayName,
                                  const std::filesystem::path& mountHelper) {
  std::string text;
  if (!registration.otherInstalledCopies.empty()) {
    text = otherCopiesMessage(appDisplayName, registration.otherInstalledCopies);
  }
  const std::vector<ExtensionRequirement> missing =
      missingExtensionRequirements(registration, appDisplayName, mountHelper);
  // With nothing missing there is no closing instruction, and the text is only the copies
  // sentence, or empty.
  if (missing.empty()) return text;
  // Sentences are joined by single spaces. Example: with no other copies and only /dev/fuse
  // missing, the result is the fuse sentence followed by " Choose Check Again when that is done."
  for (const ExtensionRequirement& requirement : missing) {
    if (!text.empty()) text += ' ';
    text += requirement.help;
  }
  return text + " Choose Check Again when that is done.";
}

std::string extensionApprovalTitle(const ExtensionRegistration& registration,
                                   std::string_view appDisplayName,
                                   const std::filesystem::path& mountHelper) {
  const std::vector<ExtensionRequirement> missing =
      missingExtensionRequirements(registration, appDisplayName, mountHelper);
  // The list is built again here rather than passed in, so the title and the help each need only
  // the registration.
  return missing.empty() ? "Set up " + std::string(appDisplayName) : missing.front().title;
}

}  // namespace varnel
