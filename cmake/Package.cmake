# The Debian package of the Linux build (scripts/package runs CPack on the
# linux preset). The install tree is the package's, rooted at /:
#
#   usr/lib/corvane/{agent,console,frpc}     the programs; each finds the next
#                                            beside itself (console → agent →
#                                            frpc)
#   usr/bin/corvane-{agent,console}          links to them
#   lib/systemd/system/corvane-agent.service the agent as a system service
#   etc/default/corvane-agent                its settings (a conffile)
#   usr/share/applications, usr/share/icons  the console's desktop entry
#
# frpc is the pinned release that scripts/build-frp builds (CORVANE_FRPC).

set(CORVANE_FRPC "${PROJECT_SOURCE_DIR}/build/tools/bin/frpc"
    CACHE FILEPATH "The frpc program the package ships (scripts/build-frp builds it)")

set(_corvane_deb ${PROJECT_SOURCE_DIR}/packaging/deb)
set(_corvane_links ${CMAKE_BINARY_DIR}/package/bin)
file(MAKE_DIRECTORY ${_corvane_links})
foreach(program agent console)
  file(CREATE_LINK ../lib/corvane/${program} ${_corvane_links}/corvane-${program} SYMBOLIC)
endforeach()

install(TARGETS agent console RUNTIME DESTINATION usr/lib/corvane)
install(PROGRAMS ${CORVANE_FRPC} DESTINATION usr/lib/corvane)
install(FILES ${_corvane_links}/corvane-agent ${_corvane_links}/corvane-console DESTINATION usr/bin)
install(FILES ${_corvane_deb}/corvane-agent.service DESTINATION lib/systemd/system)
install(FILES ${_corvane_deb}/corvane-agent.default DESTINATION etc/default
        RENAME corvane-agent)
install(FILES ${_corvane_deb}/corvane-console.desktop DESTINATION usr/share/applications)
install(FILES ${PROJECT_SOURCE_DIR}/src/console/shell/icon/corvane.png
        DESTINATION usr/share/icons/hicolor/256x256/apps)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION usr/share/doc/corvane)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_PACKAGE_CONTACT "Corvane developers <dev@corvane.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "remote desktop to your machines behind NAT, through a relay")
# The extended description below the summary line, one space added to each
# line by CPack.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Corvane gives a small group of people remote-desktop access to their
machines. The agent binds this machine to an account on the management
server and publishes its RDP server (xrdp) through an frp relay; it runs as
the system service corvane-agent. The console signs in, manages the
account's machines and opens a remote desktop (FreeRDP) through the relay.")
set(CPACK_DEBIAN_FILE_NAME corvane_${PROJECT_VERSION}_amd64.deb)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the programs link, found by dpkg-shlibdeps; adduser for the
# service's account.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
# xrdp makes this machine reachable, FreeRDP opens remote desktops, and the
# emoji at the start of the console's brand needs a colour emoji font.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xrdp, freerdp2-x11, fonts-noto-color-emoji")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${_corvane_deb}/postinst ${_corvane_deb}/prerm ${_corvane_deb}/postrm ${_corvane_deb}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
