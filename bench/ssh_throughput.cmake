# SSH channel throughput: the client's TLS + SSH tunnels against stunnel +
# OpenSSH's ssh -R, both through a dev cloud node (bench/ssh_throughput.sh).
if(TARGET ghostunnel AND TARGET devcloud_node)
  add_executable(ssh_throughput ssh_throughput.cpp)
  target_include_directories(ssh_throughput PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(ssh_throughput PRIVATE ssh ghostunnel devcloud_node devcloud_credentials kelvologging)
  vantrel_warnings(ssh_throughput)
endif()
