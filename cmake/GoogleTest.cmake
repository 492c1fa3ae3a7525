# GoogleTest from Debian's source package, built with this tree's compiler and
# flags (the sanitizers, or MinGW-w64 with POSIX threads).
set(SORVANE_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
add_subdirectory(${SORVANE_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
if(SORVANE_SANITIZE)
  target_compile_options(gtest PRIVATE -fsanitize=address,undefined)
endif()
include(GoogleTest)
