# The Debian packages of the Linux build (scripts/package runs CPack on the
# linux preset), one per component, all rooted at /.
#
# corvane-agent (component "agent"), all a reachable machine needs, with no
# desktop dependency:
#
#   usr/lib/corvane/{agent,frpc}             the agent and the pinned frpc it
#                                            finds beside itself
#   usr/bin/corvane-agent                    a link to it
#   lib/systemd/system/corvane-agent.service the agent as a system service
#   etc/default/corvane-agent                its settings (a conffile)
#
# corvane-console (component "console"), the desktop program; it depends on
# corvane-agent, whose agent it finds beside itself:
#
#   usr/lib/corvane/console, usr/bin/corvane-console
#   usr/share/applications, usr/share/icons  its desktop entry
#
# corvane (component "client"): nothing but its documentation; it depends on
# both, so that machines with 0.6.0's corvane (which held all of the above)
# upgrade into the two packages.
#
# corvane-server (component "server"), the management server and its relay:
#
#   usr/lib/corvane/{server,frps}              the program, and the relay it
#                                              runs, found beside it
#   usr/lib/corvane/server-tls                 hands the TLS certificate and
#                                              key to the service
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

set(_corvane_links ${CMAKE_BINARY_DIR}/package/bin)
file(MAKE_DIRECTORY ${_corvane_links})
foreach(program agent console server)
  file(CREATE_LINK ../lib/corvane/${program} ${_corvane_links}/corvane-${program} SYMBOLIC)
endforeach()

set(_corvane_agent_deb ${PROJECT_SOURCE_DIR}/packaging/deb-agent)
install(TARGETS agent RUNTIME DESTINATION usr/lib/corvane COMPONENT agent)
install(PROGRAMS ${CORVANE_FRPC} DESTINATION usr/lib/corvane COMPONENT agent)
install(FILES ${_corvane_links}/corvane-agent DESTINATION usr/bin COMPONENT agent)
install(FILES ${_corvane_agent_deb}/corvane-agent.service DESTINATION lib/systemd/system
        COMPONENT agent)
install(FILES ${_corvane_agent_deb}/corvane-agent.default DESTINATION etc/default
        RENAME corvane-agent COMPONENT agent)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION usr/share/doc/corvane-agent
        COMPONENT agent)

set(_corvane_console_deb ${PROJECT_SOURCE_DIR}/packaging/deb-console)
install(TARGETS console RUNTIME DESTINATION usr/lib/corvane COMPONENT console)
install(FILES ${_corvane_links}/corvane-console DESTINATION usr/bin COMPONENT console)
install(FILES ${_corvane_console_deb}/corvane-console.desktop DESTINATION usr/share/applications
        COMPONENT console)
install(FILES ${PROJECT_SOURCE_DIR}/src/console/shell/icon/corvane.png
        DESTINATION usr/share/icons/hicolor/256x256/apps COMPONENT console)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION usr/share/doc/corvane-console
        COMPONENT console)

install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION usr/share/doc/corvane COMPONENT client)

set(_corvane_server_deb ${PROJECT_SOURCE_DIR}/packaging/deb-server)
install(TARGETS server RUNTIME DESTINATION usr/lib/corvane COMPONENT server)
install(PROGRAMS ${CORVANE_FRPS} ${_corvane_server_deb}/server-tls DESTINATION usr/lib/corvane
        COMPONENT server)
install(FILES ${_corvane_links}/corvane-server DESTINATION usr/bin COMPONENT server)
install(FILES ${_corvane_server_deb}/corvane-server.service DESTINATION lib/systemd/system
        COMPONENT server)
install(FILES ${_corvane_server_deb}/corvane-server.default DESTINATION etc/default
        RENAME corvane-server COMPONENT server)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/security.md
        DESTINATION usr/share/doc/corvane-server COMPONENT server)

# The packages' version: the programs' own, then the packaging's revision.
# Revision 1 split 0.6.0's corvane into corvane-agent and corvane-console.
set(CORVANE_DEB_VERSION ${PROJECT_VERSION}-1)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL agent console client server)
set(CPACK_PACKAGE_NAME corvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_PACKAGE_CONTACT "Corvane developers <dev@corvane.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "remote desktop to your machines behind NAT, through a relay")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the programs link, found by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The files 0.6.0's corvane held move to corvane-agent and corvane-console.
set(_corvane_took_over "corvane (<< ${CORVANE_DEB_VERSION})")

# The extended descriptions below the summary lines, one space added to each
# line by CPack.
set(CPACK_DEBIAN_AGENT_PACKAGE_NAME corvane-agent)
set(CPACK_DEBIAN_AGENT_FILE_NAME corvane-agent_${CORVANE_DEB_VERSION}_amd64.deb)
set(CPACK_DEBIAN_AGENT_DESCRIPTION
    "Corvane's agent: this machine reachable by remote desktop through a relay.
The agent binds this machine to an account on a Corvane management server and
publishes its RDP server (xrdp) through an frp relay; it runs as the system
service corvane-agent. It needs no desktop: the console (corvane-console)
binds it and opens remote desktops.")
# adduser for the service's account; xrdp makes this machine reachable.
set(CPACK_DEBIAN_AGENT_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_AGENT_PACKAGE_RECOMMENDS "xrdp")
set(CPACK_DEBIAN_AGENT_PACKAGE_BREAKS ${_corvane_took_over})
set(CPACK_DEBIAN_AGENT_PACKAGE_REPLACES ${_corvane_took_over})
set(CPACK_DEBIAN_AGENT_PACKAGE_CONTROL_EXTRA
    ${_corvane_agent_deb}/postinst ${_corvane_agent_deb}/prerm ${_corvane_agent_deb}/postrm
    ${_corvane_agent_deb}/conffiles)

set(CPACK_DEBIAN_CONSOLE_PACKAGE_NAME corvane-console)
set(CPACK_DEBIAN_CONSOLE_FILE_NAME corvane-console_${CORVANE_DEB_VERSION}_amd64.deb)
set(CPACK_DEBIAN_CONSOLE_DESCRIPTION
    "Corvane's console: sign in, manage your machines, open a remote desktop.
The desktop program of Corvane: it signs in to the management server, lists
the account's machines, binds this machine through its agent and opens a
remote desktop (FreeRDP) to any of them through the relay.")
# The console drives this machine's agent of the same release; FreeRDP opens
# remote desktops, and the emoji at the start of its brand needs a colour
# emoji font.
set(CPACK_DEBIAN_CONSOLE_PACKAGE_DEPENDS "corvane-agent (= ${CORVANE_DEB_VERSION})")
set(CPACK_DEBIAN_CONSOLE_PACKAGE_RECOMMENDS "freerdp2-x11, fonts-noto-color-emoji")
set(CPACK_DEBIAN_CONSOLE_PACKAGE_BREAKS ${_corvane_took_over})
set(CPACK_DEBIAN_CONSOLE_PACKAGE_REPLACES ${_corvane_took_over})

set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME corvane)
set(CPACK_DEBIAN_CLIENT_DESCRIPTION
    "Corvane's agent and console together.
Corvane gives a small group of people remote-desktop access to their
machines. This package installs both corvane-agent (this machine reachable
through the relay) and corvane-console (the desktop program).")
set(CPACK_DEBIAN_CLIENT_PACKAGE_DEPENDS
    "corvane-agent (= ${CORVANE_DEB_VERSION}), corvane-console (= ${CORVANE_DEB_VERSION})")
set(CPACK_DEBIAN_CLIENT_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_CLIENT_FILE_NAME corvane_${CORVANE_DEB_VERSION}_all.deb)

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME corvane-server)
set(CPACK_DEBIAN_SERVER_FILE_NAME corvane-server_${CORVANE_DEB_VERSION}_amd64.deb)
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
