# libFuzzer targets, built by the "fuzz" preset (clang). Each target compiles
# only the parser sources it exercises, instrumented for coverage and with
# AddressSanitizer + UndefinedBehaviorSanitizer. scripts/fuzz.sh reads the
# list of targets from fuzz_targets.txt in the build folder.

if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "VANTREL_FUZZ needs clang (libFuzzer): use the \"fuzz\" preset")
endif()

set(VANTREL_FUZZ_FLAGS
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)

# vantrel_fuzz_target(name SOURCES ... [DEPS ...] [MAX_LEN bytes])
# The executable <folder module>_<name>_fuzz; its seed corpus is
# corpus/<name>/ beside the calling CMakeLists.txt. MAX_LEN (default 4096) is
# the longest input the fuzzer makes.
function(vantrel_fuzz_target name)
  cmake_parse_arguments(arg "" "MAX_LEN" "SOURCES;DEPS" ${ARGN})
  if(NOT arg_MAX_LEN)
    set(arg_MAX_LEN 4096)
  endif()
  get_filename_component(module_dir ${CMAKE_CURRENT_SOURCE_DIR} DIRECTORY)
  get_filename_component(module ${module_dir} NAME)
  set(target ${module}_${name}_fuzz)
  add_executable(${target} ${arg_SOURCES})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(${target} PRIVATE ${VANTREL_FUZZ_FLAGS})
  target_link_options(${target} PRIVATE ${VANTREL_FUZZ_FLAGS})
  target_link_libraries(${target} PRIVATE ${arg_DEPS})
  vantrel_warnings(${target})
  add_dependencies(fuzz_targets ${target})
  set_property(GLOBAL APPEND PROPERTY VANTREL_FUZZ_TARGETS
               "${module}_${name}\t$<TARGET_FILE:${target}>\t${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name}\t${arg_MAX_LEN}\n")
endfunction()

# Every tests/<module>/fuzz folder; the target "fuzz_targets" builds them all.
function(vantrel_add_fuzz_targets)
  add_custom_target(fuzz_targets)
  foreach(module IN LISTS VANTREL_MODULES)
    if(EXISTS ${PROJECT_SOURCE_DIR}/tests/${module}/fuzz/CMakeLists.txt)
      add_subdirectory(${PROJECT_SOURCE_DIR}/tests/${module}/fuzz ${PROJECT_BINARY_DIR}/fuzz/${module})
    endif()
  endforeach()
  get_property(lines GLOBAL PROPERTY VANTREL_FUZZ_TARGETS)
  string(REPLACE ";" "" lines "${lines}")
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/fuzz_targets.txt CONTENT "${lines}")
endfunction()
