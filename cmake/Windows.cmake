# The Windows program: platform layer, policy store, main window, executable.
set(SORVANE_WIN_DEFINITIONS UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX STRICT
    _WIN32_WINNT=0x0A00 WINVER=0x0A00)

add_library(sorvane_platform STATIC
  platform/application.cpp
  platform/controls.cpp
  platform/display.cpp
  platform/registry.cpp)
target_link_libraries(sorvane_platform PUBLIC sorvane_core gdi32 user32 advapi32)
target_compile_definitions(sorvane_platform PUBLIC ${SORVANE_WIN_DEFINITIONS})

add_library(sorvane_policy STATIC policy/policy_store.cpp)
target_link_libraries(sorvane_policy PUBLIC sorvane_platform)

add_library(sorvane_ui STATIC ui/unit1.cpp)
target_link_libraries(sorvane_ui PUBLIC sorvane_policy)

# Static runtime: the program is one file and imports only system DLLs.
# Stripped, without a time stamp and with relative source paths, two builds
# of the same sources are byte for byte the same.
# The image is relocatable (its .reloc is kept) and loads at a random base,
# its data is not executable, and x86 declares it registers no SEH handler:
# the i686 compiler unwinds with DWARF tables, and GNU ld cannot write a
# SafeSEH table, so NO_SEH is the x86 image's only honest answer.
# The oldest Windows Sorvane runs on, Windows 7 (6.1), is written into the
# image as the version of the operating system and of the subsystem it
# needs: Windows then treats it as a program of its own time (a subsystem
# version below 6.0 makes it a pre-Vista program, given the frame metrics of
# then), and an older Windows refuses to start it at all. The image's
# checks read it from here too. The update it also needs is looked for at
# start-up (app/main.cpp).
set(SORVANE_MINIMUM_WINDOWS 6.1)
string(REPLACE "." ";" SORVANE_MINIMUM_WINDOWS_PARTS ${SORVANE_MINIMUM_WINDOWS})
list(GET SORVANE_MINIMUM_WINDOWS_PARTS 0 minimum_major)
list(GET SORVANE_MINIMUM_WINDOWS_PARTS 1 minimum_minor)
set(SORVANE_LINK_OPTIONS -static -static-libgcc -static-libstdc++ -municode -Wl,--no-insert-timestamp
    -Wl,--dynamicbase -Wl,--nxcompat -Wl,--tsaware
    -Wl,--major-os-version,${minimum_major} -Wl,--minor-os-version,${minimum_minor}
    -Wl,--major-subsystem-version,${minimum_major} -Wl,--minor-subsystem-version,${minimum_minor})
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  list(APPEND SORVANE_LINK_OPTIONS -Wl,--high-entropy-va)
else()
  list(APPEND SORVANE_LINK_OPTIONS -Wl,--no-seh)
endif()
target_compile_options(sorvane_options INTERFACE -ffunction-sections -fdata-sections)

# Stack canaries and checked string and memory calls in everything built for
# Windows. The compiler driver links libssp for them when it links with
# -fstack-protector-strong; every image here links -static, so its libssp.a
# goes in and no libssp DLL is imported from beside the program. Sorvane and
# the benchmark's floor take the guard and the failure paths from
# app/stack_guard.cpp instead (it says why). The checked calls need
# optimisation, which every Windows build has (MinSizeRel); the MinGW
# headers leave them out without it.
target_compile_options(sorvane_options INTERFACE -fstack-protector-strong -D_FORTIFY_SOURCE=2)
target_link_options(sorvane_options INTERFACE -fstack-protector-strong)

# The manifest's assembly version is the project's version, so that a release
# has one version number; the program itself carries no version resource.
set(SORVANE_ASSEMBLY_VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0)
configure_file(app/sorvane.manifest ${PROJECT_BINARY_DIR}/generated/sorvane.manifest @ONLY)

add_executable(Sorvane WIN32 app/main.cpp app/terminate.cpp app/stack_guard.cpp app/sorvane.rc)
# Link-time optimisation would drop the guard's failure paths: the calls to
# them appear only as code is generated, after it has decided what is used.
set_source_files_properties(app/stack_guard.cpp PROPERTIES COMPILE_OPTIONS -fno-lto)
target_link_libraries(Sorvane PRIVATE sorvane_ui)
target_link_options(Sorvane PRIVATE ${SORVANE_LINK_OPTIONS} -s -Wl,--gc-sections)
# The link map names every library linked into the program: the release's
# notices are written from it. Its name is relative to the build folder,
# where the link runs: ld expands % in it, and -Wl, splits at commas, so a
# build folder's path would not survive.
target_link_options(Sorvane PRIVATE -Wl,-Map=Sorvane.map)
set_property(SOURCE app/sorvane.rc APPEND PROPERTY INCLUDE_DIRECTORIES ${PROJECT_BINARY_DIR})
set_property(SOURCE app/sorvane.rc APPEND PROPERTY OBJECT_DEPENDS
             ${PROJECT_BINARY_DIR}/generated/sorvane.manifest ${PROJECT_SOURCE_DIR}/app/icon/sorvane.ico)
