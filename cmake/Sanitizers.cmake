if(VERODOVE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# The race build (scripts/test-tsan.sh). ThreadSanitizer cannot share a program with
# AddressSanitizer, so it stands alone.
if(VERODOVE_TSAN)
  if(VERODOVE_SANITIZE OR VERODOVE_FUZZ)
    message(FATAL_ERROR "VERODOVE_TSAN cannot be combined with VERODOVE_SANITIZE or VERODOVE_FUZZ: "
                        "ThreadSanitizer and AddressSanitizer cannot share a build")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# The fuzz build: every project file carries ASan, UBSan and the fuzzer's coverage hooks, so
# that libFuzzer sees (and AddressSanitizer guards) the code under test, not only the fuzz
# entry. Only the fuzz programs link libFuzzer itself (verodove_fuzz_target).
if(VERODOVE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "VERODOVE_FUZZ needs clang (CXX=clang++)")
  endif()
  if(NOT VERODOVE_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                        -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
