# duktape, the JavaScript engine of the PAC evaluator, built from its
# distributed source (one C file) with the same settings on every platform:
# Debian's duktape-dev on Linux, the pinned Debian source package unpacked by
# scripts/windows-deps.sh for Windows. The settings add the executor's
# interrupt check, so a script that runs past its time is stopped
# (proxydetect/pac_engine.cpp decides when).
if(WIN32)
  set(duktape_search ${VANTREL_WINDOWS_DEPS_DIR}/share/duktape)
else()
  set(duktape_search /usr/share/duktape)
endif()
find_path(DUKTAPE_SOURCE_DIR duktape.c PATHS ${duktape_search} NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)

set(duktape_dir ${CMAKE_BINARY_DIR}/duktape)
file(READ ${DUKTAPE_SOURCE_DIR}/duk_config.h duktape_config)
set(duktape_overrides [=[
/* A PAC script's run time is bounded: the executor asks this function now
 * and then whether the script has run out of time. */
#define DUK_USE_INTERRUPT_COUNTER
#define DUK_USE_EXEC_TIMEOUT_CHECK(udata) proxydetect_pac_out_of_time(udata)
#if defined(__cplusplus)
extern "C"
#endif
duk_bool_t proxydetect_pac_out_of_time(void *udata);

/* Recursion that takes the C stack: deep enough for any real script, shallow
 * enough for a thread's stack of 1 MiB (Windows' default), and for the
 * larger frames of a sanitizer build. Calls from script to script take
 * none. */
#undef DUK_USE_NATIVE_CALL_RECLIMIT
#define DUK_USE_NATIVE_CALL_RECLIMIT 250
#undef DUK_USE_REGEXP_COMPILER_RECLIMIT
#define DUK_USE_REGEXP_COMPILER_RECLIMIT 1000
#undef DUK_USE_REGEXP_EXECUTOR_RECLIMIT
#define DUK_USE_REGEXP_EXECUTOR_RECLIMIT 1000
]=])
string(FIND "${duktape_config}" "/* __OVERRIDE_DEFINES__ */" override_at)
if(override_at EQUAL -1)
  message(FATAL_ERROR "${DUKTAPE_SOURCE_DIR}/duk_config.h has no place for our settings")
endif()
string(REPLACE "/* __OVERRIDE_DEFINES__ */" "${duktape_overrides}" duktape_config "${duktape_config}")
file(CONFIGURE OUTPUT ${duktape_dir}/duk_config.h CONTENT "${duktape_config}" @ONLY)
# Beside our duk_config.h, so that their quoted includes find it.
configure_file(${DUKTAPE_SOURCE_DIR}/duktape.c ${duktape_dir}/duktape.c COPYONLY)
configure_file(${DUKTAPE_SOURCE_DIR}/duktape.h ${duktape_dir}/duktape.h COPYONLY)

add_library(duktape STATIC ${duktape_dir}/duktape.c)
target_include_directories(duktape SYSTEM PUBLIC ${duktape_dir})
# Not our code: its warnings are not ours to fix.
target_compile_options(duktape PRIVATE -w)
if(NOT WIN32)
  target_link_libraries(duktape PRIVATE m)
endif()
