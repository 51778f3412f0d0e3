# Small programs of ours that stand in for outside programs in tests. Tests
# start them as child processes and read what they recorded.

# fake_frpc: the frp client. Its path reaches the tests through the support
# library (FakeFrpcPath); a test program that runs it depends on it.
add_executable(fake_frpc ${CMAKE_CURRENT_LIST_DIR}/programs/fake_frpc.cpp)
target_link_libraries(fake_frpc PRIVATE corvane_common)
if(CORVANE_WINDOWS)
  target_link_options(fake_frpc PRIVATE -municode)
endif()
target_compile_definitions(corvane_testsupport PRIVATE FAKE_FRPC_PATH="$<TARGET_FILE:fake_frpc>")
if(TARGET platform_process_test)
  add_dependencies(platform_process_test fake_frpc)
endif()

# devserver: the fake management server as a standalone program, for the demo
# and the browser tests.
add_executable(devserver ${CMAKE_CURRENT_LIST_DIR}/devserver_main.cpp)
target_link_libraries(devserver PRIVATE corvane_testsupport corvane_common)

# demo_bind: binds an agent through its control channel with a sign-in to the
# management server, for the demo's second machine and the package test.
add_executable(demo_bind ${CMAKE_CURRENT_LIST_DIR}/demo_bind_main.cpp)
target_link_libraries(demo_bind PRIVATE corvane_common)

# The fake management server's own contracts, which every server-facing test
# relies on.
corvane_test(fake_server_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/fake_server_test.cpp
             LIBS corvane_testsupport corvane_common)

# fake_rdp_client: the remote desktop client (mstsc, xfreerdp). Its path
# reaches the tests through the support library (FakeRdpClientPath); a test
# program that runs it depends on it.
add_executable(fake_rdp_client ${CMAKE_CURRENT_LIST_DIR}/programs/fake_rdp_client.cpp)
target_link_libraries(fake_rdp_client PRIVATE corvane_common)
if(CORVANE_WINDOWS)
  target_link_options(fake_rdp_client PRIVATE -municode)
endif()
target_compile_definitions(corvane_testsupport
                           PRIVATE FAKE_RDP_CLIENT_PATH="$<TARGET_FILE:fake_rdp_client>")
if(TARGET console_core_test)
  add_dependencies(console_core_test fake_rdp_client)
endif()

# fake_webview2: the WebView2 Runtime's embedded browser library
# (EmbeddedBrowserWebView.dll) for the Windows window shell's tests.
if(CORVANE_WINDOWS)
  add_library(fake_webview2 SHARED ${CMAKE_CURRENT_LIST_DIR}/programs/fake_webview2_win.cpp)
  set_target_properties(fake_webview2 PROPERTIES PREFIX "" OUTPUT_NAME EmbeddedBrowserWebView)
  target_include_directories(fake_webview2 PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(fake_webview2 PRIVATE ole32)
  if(TARGET console_core_test)
    add_dependencies(console_core_test fake_webview2)
    target_compile_definitions(console_core_test
                               PRIVATE FAKE_WEBVIEW2_PATH="$<TARGET_FILE:fake_webview2>")
  endif()
endif()

# silent_dns: name servers that never answer, for a program started with
# LD_PRELOAD naming it (Linux). The agent's program tests stop an agent whose
# heartbeat waits on them.
if(NOT CORVANE_WINDOWS)
  add_library(silent_dns SHARED ${CMAKE_CURRENT_LIST_DIR}/programs/silent_dns_preload.cpp)
  target_link_libraries(silent_dns PRIVATE ${CMAKE_DL_LIBS})
  if(TARGET agent_core_test)
    add_dependencies(agent_core_test silent_dns)
    target_compile_definitions(agent_core_test
                               PRIVATE SILENT_DNS_PRELOAD="$<TARGET_FILE:silent_dns>")
  endif()
endif()
