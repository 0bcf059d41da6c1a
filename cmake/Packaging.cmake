# Install rules and the two Debian packages made from them by CPack:
# ostmere-launcher (component "launcher") and ostmere-publish (component
# "publish"). `cpack --preset release` builds both from the release preset.
#
# The man pages (scdoc) and the icon's bitmaps (rsvg-convert) are made at
# build time from one source each under packaging/.

include(GNUInstallDirs)

option(OSTMERE_INSTALL_DOCS "Build the man pages and icon bitmaps that install and the packages carry (needs scdoc and rsvg-convert)" ON)

set(OSTMERE_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)
set(OSTMERE_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc)

# The Debian changelog's newest entry names the package version: its upstream
# part must be the project's version, so that no package ships a changelog
# that does not describe it.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${OSTMERE_PACKAGING_DIR}/changelog)
file(STRINGS ${OSTMERE_PACKAGING_DIR}/changelog OSTMERE_CHANGELOG_FIRST LIMIT_COUNT 1)
if(NOT OSTMERE_CHANGELOG_FIRST MATCHES "^([a-z0-9.+-]+) \\(([0-9][0-9.+~]*)-([0-9A-Za-z.+~]+)\\) ")
  message(FATAL_ERROR "packaging/changelog: the first line is not a Debian changelog entry: ${OSTMERE_CHANGELOG_FIRST}")
endif()
set(OSTMERE_DEB_SOURCE ${CMAKE_MATCH_1})
set(OSTMERE_DEB_UPSTREAM_VERSION ${CMAKE_MATCH_2})
set(OSTMERE_DEB_RELEASE ${CMAKE_MATCH_3})
if(NOT OSTMERE_DEB_UPSTREAM_VERSION STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "packaging/changelog: the newest entry is for ${OSTMERE_DEB_UPSTREAM_VERSION}, "
                      "the project is ${PROJECT_VERSION}: add an entry for this version")
endif()

# --- what each program installs ------------------------------------------------
if(TARGET ostmere-launcher)
  install(TARGETS ostmere-launcher RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT launcher)
endif()
if(TARGET ostmere-window)
  # The window module, loaded by the launcher from this folder.
  install(TARGETS ostmere-window LIBRARY DESTINATION ${OSTMERE_WINDOW_MODULE_DIR} COMPONENT launcher)
endif()
install(TARGETS ostmere-publish RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT publish)

# Component of each program's own files, by program name.
set(OSTMERE_PROGRAMS ostmere-publish)
set(OSTMERE_COMPONENT_ostmere-publish publish)
if(TARGET ostmere-launcher)
  list(APPEND OSTMERE_PROGRAMS ostmere-launcher)
  set(OSTMERE_COMPONENT_ostmere-launcher launcher)
endif()

set(OSTMERE_DATA_DIR ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${OSTMERE_DATA_DIR})

# The changelog entry's date: the date inside the man pages, so that the same
# sources give the same package.
file(READ ${OSTMERE_PACKAGING_DIR}/changelog OSTMERE_CHANGELOG_TEXT)
if(NOT OSTMERE_CHANGELOG_TEXT MATCHES "\n -- [^\n]*>  ([^\n]+)\n")
  message(FATAL_ERROR "packaging/changelog: the first entry has no trailer line")
endif()
set(OSTMERE_CHANGELOG_DATE ${CMAKE_MATCH_1})

find_program(OSTMERE_GZIP gzip REQUIRED)
set(OSTMERE_DOC_OUTPUTS)
foreach(program IN LISTS OSTMERE_PROGRAMS)
  set(component ${OSTMERE_COMPONENT_${program}})
  # Debian wants these two in every package's own doc folder.
  set(changelog ${OSTMERE_DATA_DIR}/${program}/changelog.Debian.gz)
  add_custom_command(OUTPUT ${changelog}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${OSTMERE_DATA_DIR}/${program}
    COMMAND ${OSTMERE_GZIP} -9n -c ${OSTMERE_PACKAGING_DIR}/changelog > ${changelog}
    DEPENDS ${OSTMERE_PACKAGING_DIR}/changelog VERBATIM)
  list(APPEND OSTMERE_DOC_OUTPUTS ${changelog})
  install(FILES ${changelog} ${OSTMERE_PACKAGING_DIR}/copyright
          DESTINATION ${OSTMERE_DOC_DIR}/${program} COMPONENT ${component})
  install(FILES ${OSTMERE_PACKAGING_DIR}/completion/${program}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT ${component})
endforeach()

if(OSTMERE_INSTALL_DOCS)
  find_program(OSTMERE_SCDOC scdoc)
  find_program(OSTMERE_RSVG_CONVERT rsvg-convert)
  if(NOT OSTMERE_SCDOC OR NOT OSTMERE_RSVG_CONVERT)
    message(FATAL_ERROR "The man pages need scdoc and the icon rsvg-convert (./dev/setup installs both); "
                        "-DOSTMERE_INSTALL_DOCS=OFF builds without them")
  endif()
  execute_process(COMMAND date -u -d "${OSTMERE_CHANGELOG_DATE}" +%s
                  OUTPUT_VARIABLE OSTMERE_CHANGELOG_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
                  COMMAND_ERROR_IS_FATAL ANY)

  foreach(program IN LISTS OSTMERE_PROGRAMS)
    set(page ${OSTMERE_DATA_DIR}/${program}.1.gz)
    add_custom_command(OUTPUT ${page}
      COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${OSTMERE_CHANGELOG_EPOCH}
              ${OSTMERE_SCDOC} < ${OSTMERE_PACKAGING_DIR}/${program}.1.scd > ${OSTMERE_DATA_DIR}/${program}.1
      COMMAND ${OSTMERE_GZIP} -9nf ${OSTMERE_DATA_DIR}/${program}.1
      DEPENDS ${OSTMERE_PACKAGING_DIR}/${program}.1.scd VERBATIM)
    list(APPEND OSTMERE_DOC_OUTPUTS ${page})
    install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${OSTMERE_COMPONENT_${program}})
  endforeach()

  if(TARGET ostmere-launcher)
    set(icon ${OSTMERE_PACKAGING_DIR}/ostmere-launcher.svg)
    foreach(size 16 24 32 48 64 128 256)
      set(bitmap ${OSTMERE_DATA_DIR}/icons/${size}/ostmere-launcher.png)
      add_custom_command(OUTPUT ${bitmap}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${OSTMERE_DATA_DIR}/icons/${size}
        COMMAND ${OSTMERE_RSVG_CONVERT} --width ${size} --height ${size} --output ${bitmap} ${icon}
        DEPENDS ${icon} VERBATIM)
      list(APPEND OSTMERE_DOC_OUTPUTS ${bitmap})
      install(FILES ${bitmap} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
              COMPONENT launcher)
    endforeach()
  endif()
endif()
add_custom_target(ostmere_install_data ALL DEPENDS ${OSTMERE_DOC_OUTPUTS})

if(TARGET ostmere-launcher)
  install(FILES ${OSTMERE_PACKAGING_DIR}/ostmere-launcher.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT launcher)
  install(FILES ${OSTMERE_PACKAGING_DIR}/ostmere-launcher.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT launcher)
endif()

# --- the Debian packages --------------------------------------------------------
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${OSTMERE_DEB_SOURCE})
set(CPACK_PACKAGE_VENDOR Ostmere)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Ostmere <packages@ostmere.com>")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL publish)
if(TARGET ostmere-launcher)
  list(APPEND CPACK_COMPONENTS_ALL launcher)
endif()

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${OSTMERE_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SOURCE ${OSTMERE_DEB_SOURCE})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

set(CPACK_DEBIAN_LAUNCHER_PACKAGE_NAME ostmere-launcher)
# Not "games": that section wants the program in /usr/games, outside root's
# PATH, where the headless commands of a test rig would not find it.
set(CPACK_DEBIAN_LAUNCHER_PACKAGE_SECTION net)
set(CPACK_DEBIAN_LAUNCHER_DESCRIPTION "launcher and updater of the Tessil game client
Opens the launcher window, which keeps the Tessil client up to date from the
maker's update server and starts it. Downloads are resumable, run on up to
eight connections and are checked by SHA-256; new files are moved into place
through a journal, so an interrupted update is rolled back by the next run.
The commands update, repair, play and status do the same without a window,
for terminals and scripts.")

set(CPACK_DEBIAN_PUBLISH_PACKAGE_NAME ostmere-publish)
set(CPACK_DEBIAN_PUBLISH_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PUBLISH_PACKAGE_SUGGESTS "nginx | httpd, rsync, minisign")
set(CPACK_DEBIAN_PUBLISH_DESCRIPTION "publisher of Tessil builds for the Ostmere launcher
Turns a build folder of the Tessil game client into the folder an update
server serves to ostmere-launcher: content-addressed objects and chunks, an
optional initial package, and the manifest, optionally signed with a
minisign key. It also makes signing keys, prints a web server configuration
for the folder and removes what no recent build needs.")

include(CPack)
