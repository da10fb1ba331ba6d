# Tests of the state service across processes, against real brokers.
#
# - two_process_test, broker_transport_test, broker_startup_test, bridge_test
#   and cli_status_test start private brokers of their own (scripts/broker)
#   and the peer program below.
# - Every test program runs a second time with KIVIPC_BROKER set, as
#   <program>_mqtt (label "mqtt"): one contract, two transports. A new
#   program does so by default; the few in not_over_broker below say why
#   they do not. tests/broker-run gives every case a process and a fresh
#   broker of its own, as CTest gives every case a fresh process: values
#   retained by one case must not reach the next.
# The broker itself must be there for these tests (scripts/deps installs it).
find_program(OZSYNC_MOSQUITTO mosquitto PATHS /usr/sbin REQUIRED)

add_executable(ozsync_peer peer.cpp)
target_link_libraries(ozsync_peer PRIVATE ozsync kivcsock Threads::Threads)

foreach(name two_process_test broker_transport_test broker_trust_test bridge_test
             cli_status_test broker_startup_test)
  if(TARGET ${name})
    target_compile_definitions(${name} PRIVATE
      PEER_PROGRAM="$<TARGET_FILE:ozsync_peer>"
      PEER_EMULATOR="${CMAKE_CROSSCOMPILING_EMULATOR}")
    add_dependencies(${name} ozsync_peer)
  endif()
endforeach()

# The bridge test reads the central broker as a plain MQTT client; the
# transport and status tests write and read values as a foreign client would.
pkg_check_modules(MOSQUITTO_CLIENT REQUIRED IMPORTED_TARGET libmosquitto)
foreach(name bridge_test broker_transport_test broker_trust_test cli_status_test
        broker_guard_test broker_access_test hostile_test)
  if(TARGET ${name})
    target_link_libraries(${name} PRIVATE PkgConfig::MOSQUITTO_CLIENT)
  endif()
endforeach()

# The broker link itself, built into its test: its symbols are the host
# library's own, hidden there.
target_sources(broker_link_test PRIVATE
  ${PROJECT_SOURCE_DIR}/host/state/broker/link.cpp
  ${PROJECT_SOURCE_DIR}/host/state/broker/operations.cpp
  ${PROJECT_SOURCE_DIR}/host/state/broker/properties.cpp)
target_include_directories(broker_link_test PRIVATE ${PROJECT_SOURCE_DIR}/host)
target_link_libraries(broker_link_test PRIVATE kivcreds PkgConfig::MOSQUITTO_CLIENT)

set(not_over_broker
  # They start brokers of their own and choose the transport of every
  # process themselves.
  two_process_test broker_transport_test broker_trust_test bridge_test
  broker_access_test broker_lifetime_test broker_guard_test broker_link_test
  broker_startup_test hostile_test
  # It sets the environment, KIVIPC_BROKER included, of every program it runs.
  cli_test
  # It starts a broker of its own, for the programs it runs and for itself.
  cli_status_test
  # It chooses the transport of each case itself: in process, or a broker
  # of its own.
  out_of_memory_test
  # They make no endpoint: nothing of theirs goes through a state service.
  abi_test codec_test credentials_test format_test host_log_test layout_test
  schema_test
)
foreach(name ${not_over_broker})
  if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp)
    message(FATAL_ERROR "not_over_broker names ${name}, which is no test program")
  endif()
endforeach()

foreach(src ${test_sources})
  get_filename_component(name ${src} NAME_WE)
  if(name IN_LIST not_over_broker)
    continue()
  endif()
  add_test(NAME ${name}_mqtt
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/broker-run
            ${PROJECT_SOURCE_DIR}/scripts/broker $<TARGET_FILE:${name}> "*"
            ${CMAKE_CROSSCOMPILING_EMULATOR})
  set_tests_properties(${name}_mqtt PROPERTIES LABELS mqtt TIMEOUT 600)
endforeach()

# Who may read and who may write, with throw-away accounts in namespaces of
# its own (root only; skipped otherwise), and scripts/broker's refusals.
add_executable(ozsync_access_probe access_probe.c)
target_link_libraries(ozsync_access_probe PRIVATE ozsync kivcsock)
add_test(NAME access
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/access_test.py
          $<TARGET_FILE:ozsync_access_probe> $<TARGET_FILE:ozsync_tool>
          ${CMAKE_CROSSCOMPILING_EMULATOR})
set_tests_properties(access PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
