# The commit and date the program reports (--version, /metrics), fixed when
# the build is configured: a header written only when they change, so a
# rebuild stays a no-op. The date is the commit's, not the clock's, so two
# builds of one commit are alike; a tree without git takes SOURCE_DATE_EPOCH
# when set (as Debian's reproducible builds do), else both read "unknown".
function(vantrel_build_version_header out_dir)
  set(commit "unknown")
  set(date "unknown")
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=12 HEAD
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE git_commit
      RESULT_VARIABLE git_status OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%cs
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE git_date
      RESULT_VARIABLE date_status OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(git_status EQUAL 0 AND date_status EQUAL 0 AND git_commit)
      set(commit "${git_commit}")
      set(date "${git_date}")
    endif()
  endif()
  if(commit STREQUAL "unknown" AND DEFINED ENV{SOURCE_DATE_EPOCH})
    string(TIMESTAMP date "%Y-%m-%d" UTC)
  endif()
  set(VANTREL_BUILD_COMMIT "${commit}")
  set(VANTREL_BUILD_DATE "${date}")
  string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" VANTREL_BUILD_PLATFORM)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/build_version.h.in ${out_dir}/build_version.h @ONLY)
endfunction()
