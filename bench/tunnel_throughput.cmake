# TLS client tunnel throughput alone: ours against stunnel's client mode,
# both in front of the same TLS node (bench/tunnel_throughput.sh).
if(TARGET ghostunnel AND TARGET devcloud_credentials)
  add_executable(tunnel_throughput tunnel_throughput.cpp)
  target_include_directories(tunnel_throughput PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(tunnel_throughput PRIVATE ghostunnel devcloud_credentials components kelvologging OpenSSL::SSL)
  vantrel_warnings(tunnel_throughput)
endif()
