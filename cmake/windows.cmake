# The Windows build's libraries: the header-only ones from the folder
# scripts/windows-deps.sh fills, as the targets find_package gives on Linux,
# and the system's own libraries Asio and the platform layer need. Every
# program is linked statically into one .exe that imports only system DLLs.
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
