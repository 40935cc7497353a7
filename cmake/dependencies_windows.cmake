# The Windows program's libraries, all static: OpenSSL, libssh and libcurl
# cross-built by scripts/windows-deps.sh (VANTREL_WINDOWS_DEPS_DIR, searched
# through the toolchain's find root), zlib from the cross compiler's root,
# Boost, CLI11 and toml++ header-only. The targets carry the names the Linux build
# finds, so the modules link the same way on both.
if(NOT VANTREL_WINDOWS_DEPS_DIR)
  message(FATAL_ERROR "VANTREL_WINDOWS_DEPS_DIR is not set: build with scripts/build-windows.sh")
endif()

# Windows 10 and later; wide-character Windows API. Asio's ABI depends on the
# version, so every translation unit sees the same one.
add_compile_definitions(_WIN32_WINNT=0x0A00 UNICODE _UNICODE)

set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL 3 REQUIRED)  # adds ws2_32 and crypt32 for a static OpenSSL

set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)

# libcurl's own package file: a static libcurl with CURL_STATICLIB and its
# OpenSSL and system libraries.
find_package(CURL CONFIG REQUIRED)

# libssh's own package file names its target "ssh", as our module is named:
# the static library is described here instead.
find_library(LIBSSH_LIBRARY NAMES libssh.a REQUIRED)
find_path(LIBSSH_INCLUDE_DIR libssh/libssh.h REQUIRED)
add_library(PkgConfig::LIBSSH STATIC IMPORTED)
set_target_properties(PkgConfig::LIBSSH PROPERTIES
  IMPORTED_LOCATION ${LIBSSH_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${LIBSSH_INCLUDE_DIR}
  INTERFACE_COMPILE_DEFINITIONS LIBSSH_STATIC
  INTERFACE_LINK_LIBRARIES "OpenSSL::Crypto;Threads::Threads;iphlpapi;ws2_32")

add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${VANTREL_WINDOWS_DEPS_DIR}/include
  # Asio: sockets, and random pipe names (bcrypt); Boost.Uuid's generator too.
  INTERFACE_LINK_LIBRARIES "ws2_32;mswsock;bcrypt")

add_library(boost_json_url STATIC ${CMAKE_CURRENT_LIST_DIR}/windows/boost_json_url.cpp)
target_link_libraries(boost_json_url PUBLIC Boost::headers)
add_library(Boost::json ALIAS boost_json_url)
add_library(Boost::url ALIAS boost_json_url)

add_library(CLI11::CLI11 INTERFACE IMPORTED)
set_target_properties(CLI11::CLI11 PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${VANTREL_WINDOWS_DEPS_DIR}/include)

find_path(TOMLPLUSPLUS_INCLUDE_DIR toml++/toml.h REQUIRED)
add_library(tomlplusplus::headers INTERFACE IMPORTED)
set_target_properties(tomlplusplus::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${TOMLPLUSPLUS_INCLUDE_DIR})
