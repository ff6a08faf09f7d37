# Warnings are errors for the people working on the code (scripts/test, scripts/test-windows,
# CI turn this on); someone building a release with another compiler should not be stopped by
# a warning that compiler adds.
option(QUELMARIS_WERROR "Treat compiler warnings as errors" OFF)
# Only for the compilers: the resource compiler of the Windows build takes none of these.
add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:-Wall;-Wextra;-Wpedantic>")
if(QUELMARIS_WERROR)
  add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:-Werror>")
endif()
if(QUELMARIS_SANITIZE)
  add_compile_options(-fsanitize=${QUELMARIS_SANITIZERS} -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=${QUELMARIS_SANITIZERS})
endif()
if(QUELMARIS_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  # Asio calls std::atomic_thread_fence, which GCC warns that ThreadSanitizer does not model.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-tsan)
  endif()
  add_link_options(-fsanitize=thread)
endif()
