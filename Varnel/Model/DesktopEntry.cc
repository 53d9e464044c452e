/*
 * Writes the user's own .desktop entry and icon, so the desktop can start this program and hand it
 * links with the sign-in scheme. text() fills the built-in template with the program path and app
 * values and appends a marker line. ensure() uses that marker to tell its own entry from an
 * install's or the user's, rewrites only its own or a missing one, copies the icon from beside the
 * program and refreshes the MIME cache. Places::current() supplies the user data folder and the
 * system folders that are searched for another entry.
 */
#include "Varnel/Model/DesktopEntry.h"

#include <cstdlib>
#include <string_view>
#include <system_error>
#include <utility>

#include "Shared/Base/Error.h"
#include "Shared/Base/FileUtil.h"
#include "Shared/Support/AppGroupContainer.h"
#include "Shared/Support/Configuration.h"
#include "Varnel/Model/AppConfiguration.h"
#include "Varnel/Model/ExecutableSearch.h"
#include "Varnel/Model/SystemTool.h"
#include "platform/updates/ApplicationFolder.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;

// The install's own template (resources/desktop), built in, so the entry
// written here is the one an install writes.
constexpr std::string_view kTemplate =
#include "DesktopEntryTemplate.inc"
    ;

std::string replaced(std::string text, std::string_view token, const std::string& value) {
  for (std::size_t at = text.find(token); at != std::string::npos;
       at = text.find(token, at + value.size())) {
    text.replace(at, token.size(), value);
  }
  return text;
}

bool hasLine(const std::string& text, std::string_view line) {
  std::size_t start = 0;
  // Compares whole lines only: "x" matches in "a\nx\n" but not in "xy". The <= bound also checks
  // the empty piece after a final newline.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (std::string_view(text).substr(start, end - start) == line) return true;
    start = end + 1;
  }
  return false;
}

// A folder list as $XDG_DATA_DIRS gives it, relative entries skipped.
std::vector<fs::path> absoluteFolders(std::string_view list) {
  std::vector<fs::path> folders;
  // For example, "/usr/share::share:/opt" gives /usr/share and /opt; empty and relative entries
  // are dropped.
  while (!list.empty()) {
    const std::size_t colon = list.find(':');
    const std::string_view folder = list.substr(0, colon);
    if (!folder.empty() && folder.front() == '/') folders.emplace_back(folder);
    // The last entry has no colon. Without this break, npos + 1 wraps to 0 and remove_prefix(0)
    // would loop forever.
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return folders;
}

bool present(const fs::path& path) {
  std::error_code ec;
  // symlink_status counts a dangling symlink as present, and an error gives false.
  return fs::exists(fs::symlink_status(path, ec));
}

// Without the cache, xdg-open (and desktops that read it) finds no handler
// for the link; a tool that fails costs only that.
void refreshMimeCache(const fs::path& applications, const Logger& logger) {
  const std::optional<fs::path> tool = findExecutable("update-desktop-database");
  if (!tool) return;
  try {
    runSystemTool(tool->string(), {"-q", applications.string()});
  } catch (const Error& error) {
    logger.notice("desktop_database_refresh_failed", {LogField::pub("error", error.description())});
  }
}

}  // namespace

std::optional<DesktopEntry::Places> DesktopEntry::Places::current() {
  std::optional<fs::path> home = varnel::dataHome();
  // Without a user data folder there is nowhere to write an entry.
  if (!home) return std::nullopt;
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  // An unset or empty XDG_DATA_DIRS falls back to the XDG default list.
  std::vector<fs::path> folders =
      absoluteFolders(dirs && *dirs ? dirs : "/usr/local/share:/usr/share");
  return Places{std::move(*home), std::move(folders)};
}

std::optional<std::string> DesktopEntry::text(const fs::path& program) {
  const std::string path = program.string();
  // Characters that quoting, expansion or field codes would act on, and line breaks, are refused
  // rather than escaped, and ensure() then reports unnameable.
  if (path.find_first_of("\"`$\\%\n\r") != std::string::npos) return std::nullopt;
  std::string exec = path;
  // Any character outside this plain set, such as a space, makes Exec quoted, while TryExec keeps
  // the bare path: /home/a/My Apps/varnel becomes "/home/a/My Apps/varnel" in Exec.
  if (path.find_first_not_of(
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/._+-") !=
      std::string::npos) {
    exec = "\"" + path + "\"";
  }
  std::string text(kTemplate);
  for (const auto& [token, value] :
       {std::pair<std::string_view, std::string>{"@VARNEL_DISPLAY_NAME@", appDisplayName()},
        {"@VARNEL_APP_ID@", ApplicationFolder::kApplicationId},
        {"@VARNEL_DESKTOP_EXEC@", exec},
        {"@VARNEL_DESKTOP_TRY_EXEC@", path},
        {"@VARNEL_OAUTH_SCHEME@", oauthScheme()}}) {
    text = replaced(std::move(text), token, value);
  }
  // Puts the marker on a line of its own, since ensure() recognises its entry with hasLine.
  if (!text.empty() && text.back() != '\n') text += '\n';
  return text + kOwnMarker + "\n";
}

DesktopEntry::Outcome DesktopEntry::ensure(const fs::path& program, const Places& places,
                                           const Logger& logger) {
  // Entries are written only for a program in its own replaceable folder.
  if (ApplicationFolder::replaceable(program) != ApplicationFolder::Replaceable::yes) {
    return Outcome::notOwnFolder;
  }
  const std::optional<std::string> wanted = text(program);
  if (!wanted) {
    logger.notice("desktop_entry_unnameable", {LogField::priv("program", program.string())});
    return Outcome::unnameable;
  }
  const fs::path applications = places.dataHome / "applications";
  const fs::path entry = applications / kFileName;
  const fs::path icon = places.dataHome / "icons" / "hicolor" / "scalable" / "apps" /
                        (std::string(ApplicationFolder::kApplicationId) + ".svg");
  if (present(entry)) {
    // Anything that is not a readable entry with our marker is someone
    // else's: an install's, or the user's own.
    const std::optional<std::string> existing = readWholeFile(entry);
    if (!existing || !hasLine(*existing, kOwnMarker)) return Outcome::othersEntry;
    // Same text with the icon present writes nothing and skips the cache refresh. Different text
    // rewrites the entry.
    if (*existing == *wanted && present(icon)) return Outcome::upToDate;
  } else {
    // An install's entry in a system folder: the program it starts hands
    // the link to the running Varnel all the same.
    for (const fs::path& folder : places.dataDirs) {
      if (present(folder / "applications" / kFileName)) return Outcome::othersEntry;
    }
  }
  try {
    makeDirectories(applications, 0700);
    writeFileAtomically(entry, *wanted, 0644);
    // The icon is copied only when a file of its name sits beside the program; without one, the
    // entry is still written.
    if (const std::optional<std::string> image =
            readWholeFile(program.parent_path() / icon.filename())) {
      makeDirectories(icon.parent_path(), 0700);
      writeFileAtomically(icon, *image, 0644);
    }
  } catch (const PosixError& error) {
    // A write failure returns before the cache refresh and the written log.
    logger.error("desktop_entry_write_failed", {LogField::pub("error", error.description())});
    return Outcome::failed;
  }
  // Run only after a successful write, so the new entry's scheme handler is found.
  refreshMimeCache(applications, logger);
  logger.info("desktop_entry_written", {LogField::priv("program", program.string())});
  return Outcome::written;
}

}  // namespace varnel
