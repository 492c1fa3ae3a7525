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
set(SORVANE_LINK_OPTIONS -static -static-libgcc -static-libstdc++ -municode -Wl,--no-insert-timestamp
    -Wl,--dynamicbase -Wl,--nxcompat -Wl,--tsaware)
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  list(APPEND SORVANE_LINK_OPTIONS -Wl,--high-entropy-va)
endif()
target_compile_options(sorvane_options INTERFACE -ffunction-sections -fdata-sections)

# The manifest's assembly version is the project's version, so that a release
# has one version number; the program itself carries no version resource.
set(SORVANE_ASSEMBLY_VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0)
configure_file(app/sorvane.manifest ${PROJECT_BINARY_DIR}/generated/sorvane.manifest @ONLY)

add_executable(Sorvane WIN32 app/main.cpp app/terminate.cpp app/sorvane.rc)
target_link_libraries(Sorvane PRIVATE sorvane_ui)
target_link_options(Sorvane PRIVATE ${SORVANE_LINK_OPTIONS} -s -Wl,--gc-sections)
# The link map names every library linked into the program: the release's
# notices are written from it.
target_link_options(Sorvane PRIVATE -Wl,-Map=$<TARGET_FILE_DIR:Sorvane>/Sorvane.map)
set_property(SOURCE app/sorvane.rc APPEND PROPERTY INCLUDE_DIRECTORIES ${PROJECT_BINARY_DIR})
set_property(SOURCE app/sorvane.rc APPEND PROPERTY OBJECT_DEPENDS
             ${PROJECT_BINARY_DIR}/generated/sorvane.manifest ${PROJECT_SOURCE_DIR}/app/icon/sorvane.ico)
