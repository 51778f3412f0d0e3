# The Debian packages of the Linux build (scripts/package runs CPack on the
# linux preset), one per component. corvane (component "client") is rooted at /:
#
#   usr/lib/corvane/{agent,console,frpc}     the programs; each finds the next
#                                            beside itself (console → agent →
#                                            frpc)
#   usr/bin/corvane-{agent,console}          links to them
#   lib/systemd/system/corvane-agent.service the agent as a system service
#   etc/default/corvane-agent                its settings (a conffile)
#   usr/share/applications, usr/share/icons  the console's desktop entry
#
# corvane-server (component "server"), the management server and its relay:
#
#   usr/lib/corvane/{server,frps}              the program, and the relay it
#                                              runs, found beside it
#   usr/bin/corvane-server                     a link to it
#   lib/systemd/system/corvane-server.service  the server as a system service
#   etc/default/corvane-server                 its settings (a conffile)
#
# frpc and frps are the pinned release that scripts/build-frp builds
# (CORVANE_FRPC, CORVANE_FRPS).

set(CORVANE_FRPC "${PROJECT_SOURCE_DIR}/build/tools/bin/frpc"
    CACHE FILEPATH "The frpc program the package ships (scripts/build-frp builds it)")
set(CORVANE_FRPS "${PROJECT_SOURCE_DIR}/build/tools/bin/frps"
    CACHE FILEPATH "The frps program the server's package ships (scripts/build-frp builds it)")

set(_corvane_deb ${PROJECT_SOURCE_DIR}/packaging/deb)
set(_corvane_links ${CMAKE_BINARY_DIR}/package/bin)
file(MAKE_DIRECTORY ${_corvane_links})
foreach(program agent console server)
  file(CREATE_LINK ../lib/corvane/${program} ${_corvane_links}/corvane-${program} SYMBOLIC)
endforeach()

install(TARGETS agent console RUNTIME DESTINATION usr/lib/corvane COMPONENT client)
install(PROGRAMS ${CORVANE_FRPC} DESTINATION usr/lib/corvane COMPONENT client)
install(FILES ${_corvane_links}/corvane-agent ${_corvane_links}/corvane-console DESTINATION usr/bin
        COMPONENT client)
install(FILES ${_corvane_deb}/corvane-agent.service DESTINATION lib/systemd/system
        COMPONENT client)
install(FILES ${_corvane_deb}/corvane-agent.default DESTINATION etc/default
        RENAME corvane-agent COMPONENT client)
install(FILES ${_corvane_deb}/corvane-console.desktop DESTINATION usr/share/applications
        COMPONENT client)
install(FILES ${PROJECT_SOURCE_DIR}/src/console/shell/icon/corvane.png
        DESTINATION usr/share/icons/hicolor/256x256/apps COMPONENT client)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION usr/share/doc/corvane COMPONENT client)

set(_corvane_server_deb ${PROJECT_SOURCE_DIR}/packaging/deb-server)
install(TARGETS server RUNTIME DESTINATION usr/lib/corvane COMPONENT server)
install(PROGRAMS ${CORVANE_FRPS} DESTINATION usr/lib/corvane COMPONENT server)
install(FILES ${_corvane_links}/corvane-server DESTINATION usr/bin COMPONENT server)
install(FILES ${_corvane_server_deb}/corvane-server.service DESTINATION lib/systemd/system
        COMPONENT server)
install(FILES ${_corvane_server_deb}/corvane-server.default DESTINATION etc/default
        RENAME corvane-server COMPONENT server)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/security.md
        DESTINATION usr/share/doc/corvane-server COMPONENT server)

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL client server)
set(CPACK_PACKAGE_NAME corvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_PACKAGE_CONTACT "Corvane developers <dev@corvane.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "remote desktop to your machines behind NAT, through a relay")
# The extended description below the summary line, one space added to each
# line by CPack.
set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME corvane)
set(CPACK_DEBIAN_CLIENT_DESCRIPTION
    "Corvane gives a small group of people remote-desktop access to their
machines. The agent binds this machine to an account on the management
server and publishes its RDP server (xrdp) through an frp relay; it runs as
the system service corvane-agent. The console signs in, manages the
account's machines and opens a remote desktop (FreeRDP) through the relay.")
set(CPACK_DEBIAN_CLIENT_FILE_NAME corvane_${PROJECT_VERSION}_amd64.deb)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the programs link, found by dpkg-shlibdeps; adduser for the
# service's account.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_CLIENT_PACKAGE_DEPENDS "adduser")
# xrdp makes this machine reachable, FreeRDP opens remote desktops, and the
# emoji at the start of the console's brand needs a colour emoji font.
set(CPACK_DEBIAN_CLIENT_PACKAGE_RECOMMENDS "xrdp, freerdp2-x11, fonts-noto-color-emoji")
set(CPACK_DEBIAN_CLIENT_PACKAGE_CONTROL_EXTRA
    ${_corvane_deb}/postinst ${_corvane_deb}/prerm ${_corvane_deb}/postrm ${_corvane_deb}/conffiles)

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME corvane-server)
set(CPACK_DEBIAN_SERVER_FILE_NAME corvane-server_${PROJECT_VERSION}_amd64.deb)
set(CPACK_DEBIAN_SERVER_DESCRIPTION
    "Corvane's management server and relay, self-hosted by a group's admin.
It keeps the group's accounts, machines, connect tickets and sessions in
SQLite (or PostgreSQL for several instances) and runs frp's relay (frps),
guarded so that only a machine's own agent can publish that machine. It runs
as the system service corvane-server; accounts are made with
corvane-server user add.")
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${_corvane_server_deb}/postinst ${_corvane_server_deb}/prerm ${_corvane_server_deb}/postrm
    ${_corvane_server_deb}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
