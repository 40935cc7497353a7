if(VANTREL_SANITIZE)
  set(sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_compile_options(${sanitize_flags})
  add_link_options(${sanitize_flags})
  # The instrumentation makes g++ 12 see uninitialised reads inside the
  # standard library (std::regex, std::function) that are not there.
  add_compile_options(-Wno-maybe-uninitialized)
endif()
