find_package(Threads REQUIRED)

if(WIN32)
  include(dependencies_windows)
  return()
endif()

find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS json url)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBSSH REQUIRED IMPORTED_TARGET libssh)
pkg_check_modules(LIBSYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
find_package(CLI11 CONFIG REQUIRED)

# toml++ header-only (the settings file): its headers alone, not Debian's
# shared build of it.
find_path(TOMLPLUSPLUS_INCLUDE_DIR toml++/toml.h REQUIRED)
add_library(tomlplusplus::headers INTERFACE IMPORTED)
set_target_properties(tomlplusplus::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${TOMLPLUSPLUS_INCLUDE_DIR})

find_library(PACPARSER_LIBRARY pacparser REQUIRED)
find_path(PACPARSER_INCLUDE_DIR pacparser.h REQUIRED)
add_library(pacparser::pacparser UNKNOWN IMPORTED)
set_target_properties(pacparser::pacparser PROPERTIES
  IMPORTED_LOCATION ${PACPARSER_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${PACPARSER_INCLUDE_DIR})

if(VANTREL_TESTS)
  find_package(GTest REQUIRED)
endif()
