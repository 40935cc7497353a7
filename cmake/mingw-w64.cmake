# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (POSIX threads
# variant, so std::thread and friends work). The libraries come from the
# folder scripts/windows-deps.sh builds, given as VANTREL_WINDOWS_DEPS_DIR
# (cache variable or environment), and from the cross compiler's own root.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(triplet x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${triplet}-windres)

if(NOT VANTREL_WINDOWS_DEPS_DIR AND DEFINED ENV{VANTREL_WINDOWS_DEPS_DIR})
  set(VANTREL_WINDOWS_DEPS_DIR $ENV{VANTREL_WINDOWS_DEPS_DIR})
endif()
set(VANTREL_WINDOWS_DEPS_DIR "${VANTREL_WINDOWS_DEPS_DIR}" CACHE PATH
    "Folder of the cross-built libraries (include/, lib/) made by scripts/windows-deps.sh")
# try_compile projects read this file again and need the same folder.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VANTREL_WINDOWS_DEPS_DIR)

# Look for libraries and headers only there, never among the build machine's.
set(CMAKE_FIND_ROOT_PATH /usr/${triplet})
if(VANTREL_WINDOWS_DEPS_DIR)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${VANTREL_WINDOWS_DEPS_DIR})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One .exe that needs no DLL but Windows' own: the compiler's runtime
# (libgcc, libstdc++, winpthreads) is linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
