// varnel-update-installer: replaces the installed application with an
// unpacked, already verified release once the application has quit.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "Shared/Base/Error.h"
#include "platform/updates/UpdateInstaller.h"

int main(int argc, char** argv) {
  try {
    const varnel::UpdateInstallation installation =
        varnel::UpdateInstaller::parse(std::vector<std::string>(argv + 1, argv + argc));
    varnel::UpdateInstaller::install(installation, std::chrono::minutes(10));
    return 0;
  } catch (const varnel::Error& error) {
    std::fprintf(stderr, "varnel-update-installer: %s\n", error.description().c_str());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "varnel-update-installer: %s\n", error.what());
  }
  return 1;
}
