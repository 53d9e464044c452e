# Runs as part of `cmake --install` (see Install.cmake): the link in the
# prefix's bin folder, the desktop entry for the prefix the install really
# uses, the desktop's caches, and the record of the folders the install
# made. Expects varnel_app_dir, varnel_bin_dir, varnel_data_dir,
# varnel_desktop_in, varnel_desktop_out_dir, varnel_binary_dir,
# varnel_made_folders, VARNEL_APP_ID, VARNEL_DISPLAY_NAME and
# VARNEL_OAUTH_SCHEME.

# <prefix>/bin/varnel -> ../lib/varnel/varnel: a relative link, so a tree
# installed with DESTDIR and moved into place still points into itself.
set(bin_folder "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${varnel_bin_dir}")
file(RELATIVE_PATH target "${CMAKE_INSTALL_PREFIX}/${varnel_bin_dir}"
     "${CMAKE_INSTALL_PREFIX}/${varnel_app_dir}/varnel")
file(MAKE_DIRECTORY "${bin_folder}")
message(STATUS "Installing: ${bin_folder}/varnel -> ${target}")
file(REMOVE "${bin_folder}/varnel")
file(CREATE_LINK "${target}" "${bin_folder}/varnel" SYMBOLIC)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${bin_folder}/varnel")

# Exec takes the program by its full path, quoted when the path needs it;
# characters the quoting would have to escape are refused rather than guessed.
set(program "${CMAKE_INSTALL_PREFIX}/${varnel_bin_dir}/varnel")
if(program MATCHES "[\"`$\\\\%\n]")
  message(FATAL_ERROR "The install prefix \"${CMAKE_INSTALL_PREFIX}\" has a character a "
                      "desktop entry cannot name (\", `, $, \\ or %): choose another prefix.")
endif()
if(program MATCHES "[^A-Za-z0-9/._+-]")
  set(VARNEL_DESKTOP_EXEC "\"${program}\"")
else()
  set(VARNEL_DESKTOP_EXEC "${program}")
endif()
set(VARNEL_DESKTOP_TRY_EXEC "${program}")
# One file per destination: installs into two prefixes at once (tests do)
# never pick up each other's entry.
string(MD5 destination "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(varnel_desktop_out "${varnel_desktop_out_dir}/${destination}/${VARNEL_APP_ID}.desktop")
configure_file("${varnel_desktop_in}" "${varnel_desktop_out}" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${varnel_data_dir}/applications"
     TYPE FILE FILES "${varnel_desktop_out}")

# The caches, where the tools exist. A package build (DESTDIR) leaves them
# to the package manager's triggers; a tool that fails never fails the
# install: the desktop picks the files up at its next scan anyway.
if("$ENV{DESTDIR}" STREQUAL "")
  set(share "${CMAKE_INSTALL_PREFIX}/${varnel_data_dir}")
  find_program(varnel_update_desktop_database update-desktop-database)
  if(varnel_update_desktop_database)
    execute_process(COMMAND "${varnel_update_desktop_database}" -q "${share}/applications"
                    RESULT_VARIABLE ignored OUTPUT_QUIET ERROR_QUIET)
  endif()
  find_program(varnel_update_mime_database update-mime-database)
  if(varnel_update_mime_database AND IS_DIRECTORY "${share}/mime/packages")
    execute_process(COMMAND "${varnel_update_mime_database}" "${share}/mime"
                    RESULT_VARIABLE ignored OUTPUT_QUIET ERROR_QUIET)
  endif()
  # Only a theme folder that is one already: a cache made where there was
  # none would hide the icons other programs add later without refreshing it.
  find_program(varnel_gtk_update_icon_cache gtk-update-icon-cache)
  if(varnel_gtk_update_icon_cache AND EXISTS "${share}/icons/hicolor/index.theme")
    execute_process(COMMAND "${varnel_gtk_update_icon_cache}" -q -t -f "${share}/icons/hicolor"
                    RESULT_VARIABLE ignored OUTPUT_QUIET ERROR_QUIET)
  endif()
endif()

# The folders this install made, beside the install's manifest (named as
# CMake names it for the component), for the uninstall.
if(CMAKE_INSTALL_COMPONENT)
  set(record "${varnel_binary_dir}/install_folders_${CMAKE_INSTALL_COMPONENT}.txt")
else()
  set(record "${varnel_binary_dir}/install_folders.txt")
endif()
list(JOIN varnel_made_folders "\n" made)
file(WRITE "${record}" "${made}")
