# One place for the compiler options every target of ours shares: the warning
# set, and the source-path mapping that keeps builds reproducible.
add_library(sorvane_options INTERFACE)
target_compile_options(sorvane_options INTERFACE
  -Wall -Wextra -Wpedantic -Werror
  -Wshadow -Wconversion -Wsign-conversion -Wold-style-cast -Wnon-virtual-dtor
  -Woverloaded-virtual -Wcast-qual -Wformat=2 -Wundef -Wnull-dereference
  -ffile-prefix-map=${PROJECT_SOURCE_DIR}=.)

if(SORVANE_SANITIZE)
  target_compile_options(sorvane_options INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=all
                         -fno-omit-frame-pointer)
  target_link_options(sorvane_options INTERFACE -fsanitize=address,undefined)
endif()
