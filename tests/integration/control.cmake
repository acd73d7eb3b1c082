# SPDX-License-Identifier: MIT
# The control loaded through the registry like any host loads it, against loopback peers and a
# private Dovecot that ctest starts before and stops after these tests.
set(DOVECOT_STATE ${CMAKE_CURRENT_BINARY_DIR}/dovecot.state)
add_test(NAME dovecot_start
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/dovecot-fixture.sh start ${DOVECOT_STATE})
add_test(NAME dovecot_stop
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/dovecot-fixture.sh stop ${DOVECOT_STATE})
set_tests_properties(dovecot_start PROPERTIES FIXTURES_SETUP Dovecot)
set_tests_properties(dovecot_stop PROPERTIES FIXTURES_CLEANUP Dovecot)

# Private SOCKS5 and HTTP CONNECT proxies (dev/proxies.sh), likewise started and stopped.
set(PROXY_STATE ${CMAKE_CURRENT_BINARY_DIR}/proxies.state)
add_test(NAME proxies_start
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/proxy-fixture.sh start ${PROXY_STATE})
add_test(NAME proxies_stop
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/proxy-fixture.sh stop ${PROXY_STATE})
set_tests_properties(proxies_start PROPERTIES FIXTURES_SETUP Proxies)
set_tests_properties(proxies_stop PROPERTIES FIXTURES_CLEANUP Proxies)

set(LIVE_ENV "AUTOMATION_REGISTRY=${MIRVO_BUILD_REGISTRY}" "QT_QPA_PLATFORM=offscreen")

# A host for the registered control library, shared by the live and the window tests.
add_library(live_host STATIC LiveHost.cpp)
target_link_libraries(live_host PUBLIC automation automate_host Qt6::Core GTest::gtest)
target_compile_definitions(live_host PUBLIC
  MIRVO_TEST_REGISTRY="${MIRVO_BUILD_REGISTRY}"
  MIRVO_TEST_DOVECOT_STATE="${DOVECOT_STATE}"
  MIRVO_TEST_CORPUS="${CMAKE_SOURCE_DIR}/tests/data/mail")
add_dependencies(live_host mirvo)
if(TARGET register_mirvo)
  add_dependencies(live_host register_mirvo)
endif()

add_executable(live_tests live_loopback.cpp live_dovecot.cpp live_library.cpp live_tls.cpp
  live_proxy.cpp)
target_link_libraries(live_tests PRIVATE live_host Qt6::Network)
target_compile_definitions(live_tests PRIVATE MIRVO_TEST_LIBRARY="$<TARGET_FILE:mirvo>"
  MIRVO_TEST_TLS_DIR="${MIRVO_TEST_TLS_DIR}" MIRVO_TEST_PROXY_STATE="${PROXY_STATE}")
gtest_discover_tests(live_tests DISCOVERY_MODE PRE_TEST TEST_PREFIX "loopback."
  TEST_FILTER "Loopback*")
# A name that does not resolve, looked up where no query can leave the machine.
add_test(NAME loopback.control_unknown_host
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/isolated.sh $<TARGET_FILE:live_tests>
          --gtest_filter=IsolatedLoopback*)
set_tests_properties(loopback.control_unknown_host PROPERTIES
  ENVIRONMENT "${LIVE_ENV}" SKIP_RETURN_CODE 77)
gtest_discover_tests(live_tests DISCOVERY_MODE PRE_TEST TEST_PREFIX "library."
  TEST_FILTER "Library*")
gtest_discover_tests(live_tests DISCOVERY_MODE PRE_TEST TEST_PREFIX "dovecot."
  TEST_FILTER "Dovecot*"
  PROPERTIES FIXTURES_REQUIRED Dovecot)
# Through the private proxies to the private Dovecot: both fixtures, which discovered tests
# cannot be given as a list.
add_test(NAME proxy.ProxyTest
  COMMAND live_tests --gtest_filter=Proxy*)
set_tests_properties(proxy.ProxyTest PROPERTIES
  ENVIRONMENT "${LIVE_ENV}" FIXTURES_REQUIRED "Dovecot;Proxies")
gtest_discover_tests(live_tests DISCOVERY_MODE PRE_TEST TEST_PREFIX "tlspeer."
  TEST_FILTER "TlsPeer*"
  PROPERTIES FIXTURES_REQUIRED TlsCerts)

# automate as users script it: a whole session's transcript.
add_test(NAME dovecot.automate_session
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/automate-dovecot.sh $<TARGET_FILE:automate>
          ${DOVECOT_STATE} ${CMAKE_SOURCE_DIR}/tests/data/automate/dovecot-session.automate
          ${CMAKE_SOURCE_DIR}/tests/data/automate/dovecot-session.expected)
set_tests_properties(dovecot.automate_session PROPERTIES
  ENVIRONMENT "${LIVE_ENV}" FIXTURES_REQUIRED Dovecot)

# STLS: the same session turned into TLS before the login (the Windows build runs it too).
add_test(NAME dovecot.automate_stls
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/automate-dovecot.sh $<TARGET_FILE:automate>
          ${DOVECOT_STATE} ${CMAKE_SOURCE_DIR}/tests/data/automate/stls-login.automate
          ${CMAKE_SOURCE_DIR}/tests/data/automate/stls-login.expected)
set_tests_properties(dovecot.automate_stls PROPERTIES
  ENVIRONMENT "${LIVE_ENV}" FIXTURES_REQUIRED Dovecot)

# The README's examples of the POP3 extensions, run as written.
foreach(example preview-subjects server-commands secure-login challenge-logins)
  add_test(NAME dovecot.example_${example}
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/automate-dovecot.sh $<TARGET_FILE:automate>
            ${DOVECOT_STATE} ${CMAKE_SOURCE_DIR}/dev/${example}.automate
            ${CMAKE_SOURCE_DIR}/tests/data/automate/${example}.expected)
  set_tests_properties(dovecot.example_${example} PROPERTIES
    ENVIRONMENT "${LIVE_ENV}" FIXTURES_REQUIRED Dovecot)
endforeach()
add_test(NAME dovecot.example_network-trace
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/automate-dovecot.sh $<TARGET_FILE:automate>
          ${DOVECOT_STATE} ${CMAKE_SOURCE_DIR}/dev/network-trace.automate
          ${CMAKE_SOURCE_DIR}/tests/data/automate/network-trace.expected)
set_tests_properties(dovecot.example_network-trace PROPERTIES
  ENVIRONMENT "${LIVE_ENV}" FIXTURES_REQUIRED Dovecot)
add_test(NAME proxy.example_proxy-session
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/automate-dovecot.sh $<TARGET_FILE:automate>
          ${DOVECOT_STATE} ${CMAKE_SOURCE_DIR}/dev/proxy-session.automate
          ${CMAKE_SOURCE_DIR}/tests/data/automate/proxy-session.expected ${PROXY_STATE})
set_tests_properties(proxy.example_proxy-session PROPERTIES
  ENVIRONMENT "${LIVE_ENV}" FIXTURES_REQUIRED "Dovecot;Proxies")
# The decoding example: the demo mailbox's attachments saved and checked byte for byte.
add_test(NAME dovecot.example_decode_attachments
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/decode-dovecot.sh $<TARGET_FILE:automate>
          ${DOVECOT_STATE} ${CMAKE_SOURCE_DIR}/tests/data/automate/decode-attachments.expected)
set_tests_properties(dovecot.example_decode_attachments PROPERTIES
  ENVIRONMENT "${LIVE_ENV}" FIXTURES_REQUIRED Dovecot)
add_test(NAME dovecot.example_fetch_new_mail
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/fetch-new-dovecot.sh $<TARGET_FILE:automate>
          ${DOVECOT_STATE} ${CMAKE_SOURCE_DIR}/tests/data/mail)
set_tests_properties(dovecot.example_fetch_new_mail PROPERTIES
  ENVIRONMENT "${LIVE_ENV}" FIXTURES_REQUIRED Dovecot)

# The README's XOAUTH2 example against its scripted server, run as written.
add_test(NAME tlspeer.example_xoauth2
  COMMAND bash -c "set -o pipefail; bash \"$0\" | diff -u \"$1\" -"
          ${CMAKE_SOURCE_DIR}/dev/xoauth2-example.sh
          ${CMAKE_SOURCE_DIR}/tests/data/automate/xoauth2-login.expected)
set_tests_properties(tlspeer.example_xoauth2 PROPERTIES
  ENVIRONMENT "${LIVE_ENV};AUTOMATE=$<TARGET_FILE:automate>")

# What a plain session loads: no TLS library.
add_test(NAME dovecot.plain_session_without_tls_library
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tls-library-loaded.sh $<TARGET_FILE:automate>
          ${DOVECOT_STATE})
set_tests_properties(dovecot.plain_session_without_tls_library PROPERTIES
  ENVIRONMENT "${LIVE_ENV}" FIXTURES_REQUIRED Dovecot)

# The mail store killed at every step of a fetch, with LeaveOnServer both ways, each on a
# mailbox of its own. crash_at is loaded into automate, so it is built without sanitizers.
enable_language(C)
add_library(crash_at MODULE crash/crash_at.c)
target_compile_options(crash_at PRIVATE -fno-sanitize=all)
target_link_options(crash_at PRIVATE -fno-sanitize=all)
target_link_libraries(crash_at PRIVATE ${CMAKE_DL_LIBS})
foreach(mode leave delete)
  if(mode STREQUAL leave)
    set(store_user erin)
    set(store_password 3rin)
    set(store_leave True)
  else()
    set(store_user finn)
    set(store_password f1nn)
    set(store_leave False)
  endif()
  add_test(NAME dovecot.store_crash_${mode}
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/store-crash.sh $<TARGET_FILE:automate>
            ${DOVECOT_STATE} $<TARGET_FILE:crash_at> ${store_user} ${store_password}
            ${store_leave} ${CMAKE_SOURCE_DIR}/tests/data/mail
            ${CMAKE_CURRENT_BINARY_DIR}/store-crash-${mode}.count)
  set_tests_properties(dovecot.store_crash_${mode} PROPERTIES
    ENVIRONMENT "${LIVE_ENV}" FIXTURES_REQUIRED Dovecot)
endforeach()

# The mail store's example, as docs/mail-store.md shows it.
add_test(NAME dovecot.example_fetch_new_mail_automate
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/store-example.sh $<TARGET_FILE:automate>
          ${DOVECOT_STATE} ${CMAKE_SOURCE_DIR}/dev/fetch-new-mail.automate
          ${CMAKE_SOURCE_DIR}/tests/data/automate/fetch-new-mail.expected)
set_tests_properties(dovecot.example_fetch_new_mail_automate PROPERTIES
  ENVIRONMENT "${LIVE_ENV}" FIXTURES_REQUIRED Dovecot)
