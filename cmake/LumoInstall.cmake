# What `cmake --install` puts where, and the packages `cpack` makes from it:
# a Debian package on Linux, a zip of the .exe on Windows. The version of
# both is the one of project() in CMakeLists.txt.
include(GNUInstallDirs)

# Debian names packages in lower case; the data and doc folders follow it.
set(LUMO_PACKAGE lumoserver)
set(LUMO_PACKAGE_CONTACT "lumoServer maintainers <maintainers@lumoserver.invalid>"
    CACHE STRING "Maintainer of the Debian package (name <address>)")
set(CPACK_PACKAGE_NAME ${LUMO_PACKAGE})
set(CPACK_PACKAGE_VENDOR "lumoServer")
set(CPACK_PACKAGE_CONTACT ${LUMO_PACKAGE_CONTACT})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "live-reload preview server for generated web sites")
set(CPACK_STRIP_FILES ON)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

if(WIN32)
  # A folder to unpack anywhere: the program is linked statically.
  install(TARGETS lumoServer RUNTIME DESTINATION .)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME lumoServer-${PROJECT_VERSION}-win64)
else()
  set(doc ${CMAKE_INSTALL_DATAROOTDIR}/doc/${LUMO_PACKAGE})
  set(gen ${PROJECT_BINARY_DIR}/packaging)
  # Dates as Debian writes them; SOURCE_DATE_EPOCH, when set, fixes them.
  string(TIMESTAMP LUMO_MAN_DATE "%Y-%m-%d" UTC)
  string(TIMESTAMP LUMO_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  configure_file(${PROJECT_SOURCE_DIR}/doc/lumoServer.1.in ${gen}/lumoServer.1 @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${gen}/changelog @ONLY)
  # Manual pages and changelogs go compressed, without a name or time stamp
  # in the gzip header (Debian policy 12.1, 12.7).
  foreach(f lumoServer.1 changelog)
    execute_process(COMMAND gzip -9n -c ${gen}/${f} OUTPUT_FILE ${gen}/${f}.gz
                    COMMAND_ERROR_IS_FATAL ANY)
  endforeach()

  install(TARGETS lumoServer RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${gen}/lumoServer.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/packaging/copyright
                ${gen}/changelog.gz DESTINATION ${doc})
  # The reload client the program serves to sites without one, for users who
  # want it in their generator's static folder.
  install(FILES ${PROJECT_SOURCE_DIR}/example/output/app/js/jquery.wsReload.js
          DESTINATION ${CMAKE_INSTALL_DATADIR}/${LUMO_PACKAGE})

  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_PACKAGE_NAME ${LUMO_PACKAGE})
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # lumoserver_<version>_<arch>.deb
  # The architecture is dpkg's for the build machine (CPack's default).
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)  # Depends from the binary, by dpkg-shlibdeps
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")  # opens the browser at start
  set(CPACK_DEBIAN_PACKAGE_SECTION web)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # The long description; CPack puts the summary above it as the synopsis.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "lumoServer (Lumora Site Server) serves the output folder of a static site
generator on http://127.0.0.1:7010/ while the site is being edited. It adds
a reload script to every HTML page it sends, watches the folder for changes
and tells the open pages over a WebSocket to reload, or to swap a changed
stylesheet in place. Sites without a reload script of their own get a
built-in one. Nothing is cached: every request reads the disk anew.")
endif()

include(CPack)
