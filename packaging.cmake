# The Debian package: cpack -G DEB in the build folder gives lumarectix_<version>_<arch>.deb.
# Library dependencies come from dpkg-shlibdeps; what the programs load at run time without
# linking it (Qt's platform plugins, a font for the stamp) is named here.
find_program(GZIP gzip REQUIRED)

# The recordings' own tools, where this tree has them.
foreach(tool lumarectix-verify lumarectix-export lumarectix-join)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

set(lx_doc_dir ${CMAKE_CURRENT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${lx_doc_dir})
add_custom_command(
  OUTPUT ${lx_doc_dir}/changelog.gz
  COMMAND ${GZIP} -9nc ${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog > ${lx_doc_dir}/changelog.gz
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog
  COMMENT "Compressing the package changelog")
add_custom_target(lx_package_changelog ALL DEPENDS ${lx_doc_dir}/changelog.gz)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/packaging/copyright ${lx_doc_dir}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The operations guide, read where it is installed (--help and the manual pages point at it).
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/docs/operations.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lumarectix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Lumarectix Recorder developers <packages@lumarectix.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "capture card recorder writing chains of .wmv files")
set(CPACK_PACKAGE_DESCRIPTION
    "Lumarectix Recorder shows the live picture of an analog capture card
(V4L2, with sound from ALSA), burns the local date and time into every
recorded frame, and records video and sound without a break into a chain
of numbered Windows Media files of a set length, each ending with audio
and video of exactly the same length.
.
This package holds the desktop program lumarectix, the headless command
lumarectix-record, the card checker lumarectix-probe, lumarectix-join,
which joins a chain of recordings into one file, and lumarectix-verify and
lumarectix-export, which check a recording folder against its signed
manifest and export a time range of it.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# adduser: the system user where systemd-sysusers is missing.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, fonts-dejavu-core | fonts-liberation")
# The maintainer scripts make the system user and the state directory and tell systemd of the
# unit; /etc/lumarectix/card0.conf is a conffile (kept on remove, gone on purge).
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/conffiles
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/postinst
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/prerm
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
if(LX_BUILD_UI)
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", qt6-qpa-plugins")
endif()
include(CPack)
