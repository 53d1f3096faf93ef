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
