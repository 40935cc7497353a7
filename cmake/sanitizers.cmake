if(VANTREL_SANITIZE AND VANTREL_THREAD_SANITIZE)
  message(FATAL_ERROR "AddressSanitizer and ThreadSanitizer cannot be combined")
endif()
if(VANTREL_SANITIZE)
  set(sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
elseif(VANTREL_THREAD_SANITIZE)
  set(sanitize_flags -fsanitize=thread -fno-omit-frame-pointer)
  # Asio's fenced blocks use std::atomic_thread_fence, which ThreadSanitizer
  # does not model; g++ warns about it in every file that includes Asio.
  add_compile_options(-Wno-tsan)
endif()
if(sanitize_flags)
  add_compile_options(${sanitize_flags})
  add_link_options(${sanitize_flags})
  # The instrumentation makes g++ 12 see uninitialised reads inside the
  # standard library (std::regex, std::function) that are not there.
  add_compile_options(-Wno-maybe-uninitialized)
endif()
