#pragma once

// What the setup step and the status banner tell a user whose computer cannot
// mount Drives yet: which of the three things is missing and how to fix it.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "Varnel/Model/ExtensionRegistration.h"

namespace varnel {

// One missing thing: a short title for the step and the sentence that says
// what to do.
struct ExtensionRequirement {
  enum class Kind { mountHelper, fuseDevice, unmountTool };
  Kind kind;
  std::string title;
  std::string help;

  bool operator==(const ExtensionRequirement&) const = default;
};

// The missing things in the order the check looks at them; empty when the
// extension counts as registered.
std::vector<ExtensionRequirement> missingExtensionRequirements(
    const ExtensionRegistration& registration, std::string_view appDisplayName,
    const std::filesystem::path& mountHelper);

// The help text: the other-copies sentence and a space when there are other
// copies, then every missing thing's sentence, then "Choose Check Again when
// that is done." Without anything missing, only the other-copies part.
std::string extensionApprovalHelp(const ExtensionRegistration& registration,
                                  std::string_view appDisplayName,
                                  const std::filesystem::path& mountHelper);

// The step's title: the first missing thing's, else "Set up <app>".
std::string extensionApprovalTitle(const ExtensionRegistration& registration,
                                   std::string_view appDisplayName,
                                   const std::filesystem::path& mountHelper);

}  // namespace varnel
