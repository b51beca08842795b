# The Windows build's libraries: the header-only ones from the folder
# scripts/windows-deps.sh fills and the static ones it compiles (below), as
# the targets find_package and pkg-config give on Linux, and the system's own
# libraries Asio and the platform layer need. Every program is linked
# statically into one .exe that imports only system DLLs.
set(VX_WINDOWS_DEPS "${CMAKE_BINARY_DIR}/deps" CACHE PATH "the folder scripts/windows-deps.sh filled")
if(NOT EXISTS "${VX_WINDOWS_DEPS}/include/boost/version.hpp")
  message(FATAL_ERROR "run scripts/windows-deps.sh ${CMAKE_BINARY_DIR} first (no staged headers in ${VX_WINDOWS_DEPS})")
endif()
list(APPEND CMAKE_FIND_ROOT_PATH "${VX_WINDOWS_DEPS}")

# Windows 10 and later; <windows.h> without its min/max macros and rarely used parts.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN)
# Large objects (Beast, coroutines) pass COFF's section limit without it.
add_compile_options(-Wa,-mbig-obj)
add_link_options(-static -static-libgcc -static-libstdc++)

function(vx_header_library target)
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  target_include_directories(${target} SYSTEM INTERFACE "${VX_WINDOWS_DEPS}/include")
  target_compile_definitions(${target} INTERFACE ${ARGN})
endfunction()

find_package(Threads REQUIRED)
vx_header_library(Boost::headers)
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock bcrypt)
vx_header_library(nlohmann_json::nlohmann_json)
vx_header_library(CLI11::CLI11)
vx_header_library(fmt::fmt FMT_HEADER_ONLY)
vx_header_library(spdlog::spdlog)
target_link_libraries(spdlog::spdlog INTERFACE fmt::fmt)

# The direct path's and UPnP's libraries, static, from the prefix
# scripts/windows-deps.sh cross-builds from Debian's source packages and
# links in as deps/libs. They get the target names that find_package and
# pkg-config give on Linux, so the rooms' CMakeLists are the same on both.
set(VX_WINDOWS_LIBS "${VX_WINDOWS_DEPS}/libs" CACHE PATH "the compiled libraries' prefix (scripts/windows-deps.sh)")
if(NOT VX_DIRECT_PATH AND NOT VX_UPNP)
  return()
endif()
if(NOT EXISTS "${VX_WINDOWS_LIBS}/VERSIONS")
  message(FATAL_ERROR "run scripts/windows-deps.sh ${CMAKE_BINARY_DIR} first (no compiled libraries in ${VX_WINDOWS_LIBS})")
endif()
list(APPEND CMAKE_FIND_ROOT_PATH "${VX_WINDOWS_LIBS}")

# A static library of the prefix, then what it needs after it on the link line.
function(vx_windows_library target name)
  cmake_parse_arguments(L "" "" "DEFINES;NEEDS" ${ARGN})
  set(file "${VX_WINDOWS_LIBS}/lib/lib${name}.a")
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "${file} is missing: run scripts/windows-deps.sh again")
  endif()
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION "${file}"
    INTERFACE_INCLUDE_DIRECTORIES "${VX_WINDOWS_LIBS}/include"
    INTERFACE_COMPILE_DEFINITIONS "${L_DEFINES}" INTERFACE_LINK_LIBRARIES "${L_NEEDS}")
endfunction()

if(VX_DIRECT_PATH)
  # OpenSSL: the certificate cache and the HTTPS server (the update keeps
  # WinHTTP). FindOpenSSL adds Winsock and CryptoAPI for a static libcrypto.
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  set(OPENSSL_ROOT_DIR "${VX_WINDOWS_LIBS}")
  find_package(OpenSSL REQUIRED)
  target_link_libraries(OpenSSL::Crypto INTERFACE ws2_32 crypt32)

  # The HTTP/3 server: ngtcp2 with its GnuTLS crypto library, nghttp3 and
  # GnuTLS over Nettle and GMP. mingw's libncrypt.a exports the BCrypt
  # functions too: bcrypt comes first so that they are taken from there.
  vx_windows_library(vx_windows_gmp gmp)
  vx_windows_library(vx_windows_nettle nettle)
  vx_windows_library(vx_windows_hogweed hogweed NEEDS vx_windows_nettle vx_windows_gmp)
  vx_windows_library(vx_windows_gnutls gnutls NEEDS vx_windows_hogweed vx_windows_nettle vx_windows_gmp
    ws2_32 crypt32 advapi32 bcrypt ncrypt atomic Threads::Threads)
  vx_windows_library(vx_windows_nghttp3 nghttp3 DEFINES NGHTTP3_STATICLIB)
  vx_windows_library(vx_windows_ngtcp2 ngtcp2 DEFINES NGTCP2_STATICLIB NEEDS ws2_32)
  vx_windows_library(vx_windows_ngtcp2_crypto ngtcp2_crypto_gnutls DEFINES NGTCP2_STATICLIB
    NEEDS vx_windows_ngtcp2 vx_windows_gnutls)
  add_library(PkgConfig::VX_QUIC INTERFACE IMPORTED GLOBAL)
  target_link_libraries(PkgConfig::VX_QUIC INTERFACE vx_windows_ngtcp2_crypto vx_windows_ngtcp2 vx_windows_nghttp3
    vx_windows_gnutls)
endif()

if(VX_UPNP)
  vx_windows_library(vx_windows_miniupnpc miniupnpc DEFINES MINIUPNP_STATICLIB NEEDS ws2_32 iphlpapi)
  add_library(PkgConfig::MINIUPNPC INTERFACE IMPORTED GLOBAL)
  target_link_libraries(PkgConfig::MINIUPNPC INTERFACE vx_windows_miniupnpc)
endif()
