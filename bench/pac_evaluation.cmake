# One PAC evaluation (a fresh engine, the PAC functions, the script and its
# FindProxyForURL): a company's usual script, every PAC function, and the
# largest script the client fetches.
if(TARGET proxydetect)
  find_package(benchmark REQUIRED)
  add_executable(pac_evaluation pac_evaluation.cpp)
  target_include_directories(pac_evaluation PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(pac_evaluation PRIVATE proxydetect benchmark::benchmark_main)
  vantrel_warnings(pac_evaluation)
endif()
