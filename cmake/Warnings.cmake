# Project-wide warnings for our own targets (not for third-party code).
add_library(verodove_warnings INTERFACE)
target_compile_options(verodove_warnings INTERFACE -Wall -Wextra -Wpedantic -Wno-unused-parameter
  # Aggregates with default member initializers are written with only the leading fields.
  -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # g++ 12 reports impossible overlapping memcpy sizes inside std::string concatenation at -O2
  # (a false positive of its own headers); it only buries real warnings.
  target_compile_options(verodove_warnings INTERFACE -Wno-restrict)
endif()
# Off by default so that a newer compiler's new warnings do not break a user's build; the
# clang build of the README turns it on to keep the tree warning-free.
option(VERODOVE_WERROR "Treat warnings in veRodove's own code as errors" OFF)
if(VERODOVE_WERROR)
  target_compile_options(verodove_warnings INTERFACE -Werror)
endif()
