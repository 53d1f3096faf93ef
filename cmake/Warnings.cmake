# Project-wide warnings for our own targets (not for third-party code).
add_library(verodove_warnings INTERFACE)
target_compile_options(verodove_warnings INTERFACE -Wall -Wextra -Wpedantic -Wno-unused-parameter)
