# Warnings are errors in our own code; third-party headers come in as
# system headers and are not held to that.
set(VANTREL_WARNINGS
    -Wall -Wextra -Wpedantic -Werror
    -Wshadow -Wnon-virtual-dtor -Wcast-align -Woverloaded-virtual
    -Wformat=2 -Wimplicit-fallthrough
    # g++ 12 takes Asio's coroutine frame allocator for a mismatched
    # new/delete pair in every coroutine.
    -Wno-mismatched-new-delete)

function(vantrel_warnings target)
  target_compile_options(${target} PRIVATE ${VANTREL_WARNINGS})
endfunction()
