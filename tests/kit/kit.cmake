# The test kit, Sorvane-windows-tests-VERSION.zip: everything that runs the
# scenarios and the Windows test programs on a real Windows (README.txt).
# Made by the shipped configuration's tree (the win32 preset), which builds
# the driver for 32-bit Windows; the x86-64 driver and test programs come
# from the win64 tree, built before it (scripts/test.sh builds both):
#   cmake --build --preset win32 --target sorvane_kit
# Sorvane.exe itself is not in it: the kit tests the one beside run.cmd, so
# that a downloaded release is tested as it is.
set(SORVANE_KIT_NAME Sorvane-windows-tests-${PROJECT_VERSION})
set(SORVANE_KIT_ZIP ${CMAKE_BINARY_DIR}/${SORVANE_KIT_NAME}.zip)
set(kit_source ${PROJECT_SOURCE_DIR}/tests/kit)
set(win64 ${PROJECT_SOURCE_DIR}/build/win64)
# Each entry as PATH-IN-THE-KIT=FILE, in the zip's order. Every program in
# tests\x64 and tests\x86 is a test program the kit runs; floor\x64 and
# floor\x86 hold the window Sorvane's start-up is timed against, of each
# bitness (tests/e2e/floor_window.cpp).
set(kit_entries
  run.cmd=${kit_source}/run.cmd
  sandbox.cmd=${kit_source}/sandbox.cmd
  arch.cmd=${kit_source}/arch.cmd
  README.txt=${kit_source}/README.txt
  scenarios.txt=${PROJECT_SOURCE_DIR}/tests/e2e/scenarios.txt
  driver/x64/sorvane_driver.exe=${win64}/tests/e2e/sorvane_driver.exe
  driver/x86/sorvane_driver.exe=$<TARGET_FILE:sorvane_driver32>
  tests/x64/sorvane_win_tests.exe=${win64}/tests/win/sorvane_win_tests.exe
  tests/x64/sorvane-beside-only.dll=${win64}/tests/win/sorvane-beside-only.dll
  tests/x64/sorvane_library_errors_test.exe=${win64}/tests/win/sorvane_library_errors_test.exe
  tests/x86/sorvane_library_errors_pe32.exe=$<TARGET_FILE:sorvane_library_errors_pe32>
  floor/x64/sorvane_floor_window.exe=${win64}/tests/e2e/sorvane_floor_window.exe
  floor/x86/sorvane_floor_window.exe=$<TARGET_FILE:sorvane_floor_window>)
add_custom_target(sorvane_kit
  COMMAND ${CMAKE_COMMAND} -DZIP=${SORVANE_KIT_ZIP} -DSTAGE=${CMAKE_BINARY_DIR}/kit "-DENTRIES=${kit_entries}"
    -P ${kit_source}/make-kit.cmake
  DEPENDS sorvane_driver32 sorvane_library_errors_pe32 sorvane_floor_window
  COMMENT "The test kit ${SORVANE_KIT_NAME}.zip"
  VERBATIM)
