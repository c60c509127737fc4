# Dependencies of the Windows cross-build (mingw-w64): the header-only
# libraries come from the Debian host, the QUIC stack (wolfSSL + ngtcp2) from
# the prefix tools/build-quic-deps.sh --target mingw fills, GoogleTest from the
# prefix tools/windows/build.sh builds. Defines the same target names as the
# Linux build finds with pkg-config, so the subsystem folders stay as they are.
find_package(Threads REQUIRED)

# /usr/include cannot be on a mingw include path (glibc headers): link just
# the header-only libraries into one folder. Debian's httplib.h holds
# declarations only (the code is in a Linux .so): the build script passes the
# single-file header from Debian's source.
set(VELORIFT_HTTPLIB_HEADER /usr/include/httplib.h CACHE FILEPATH "Header-only httplib.h for the Windows build")
set(VELORIFT_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${VELORIFT_HOST_HEADERS})
foreach(entry nlohmann asio asio.hpp)
  file(CREATE_LINK /usr/include/${entry} ${VELORIFT_HOST_HEADERS}/${entry} SYMBOLIC)
endforeach()
file(CREATE_LINK ${VELORIFT_HTTPLIB_HEADER} ${VELORIFT_HOST_HEADERS}/httplib.h SYMBOLIC)
add_library(velorift_host_headers INTERFACE)
target_include_directories(velorift_host_headers SYSTEM INTERFACE ${VELORIFT_HOST_HEADERS})
add_library(nlohmann_json::nlohmann_json ALIAS velorift_host_headers)

add_library(asio_headers INTERFACE)
# Asio on Windows: Windows 10 API level, Winsock and its extensions.
target_compile_definitions(asio_headers INTERFACE _WIN32_WINNT=0x0A00)
target_link_libraries(asio_headers INTERFACE velorift_host_headers Threads::Threads ws2_32 mswsock)

# cpp-httplib under the name pkg-config gives it on Linux.
add_library(PkgConfig::HTTPLIB INTERFACE IMPORTED)
target_compile_definitions(PkgConfig::HTTPLIB INTERFACE _WIN32_WINNT=0x0A00)
target_link_libraries(PkgConfig::HTTPLIB INTERFACE velorift_host_headers ws2_32)

# The tunnel's TLS library on Windows is wolfSSL.
set(VELORIFT_TLS_BACKEND wolfssl CACHE STRING "TLS library of the tunnel: gnutls or wolfssl" FORCE)
