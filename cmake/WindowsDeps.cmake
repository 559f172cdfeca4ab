# The Windows build's dependencies under the names the Linux build finds them by.
#
# Header-only libraries come from Debian's packages (the same versions as on Linux),
# through a folder of links so that no other Linux header is on the include path.
set(hdr ${CMAKE_BINARY_DIR}/linux-headers)
file(MAKE_DIRECTORY ${hdr})
foreach(dir fmt nlohmann boost)
  if(NOT EXISTS ${hdr}/${dir})
    file(CREATE_LINK /usr/include/${dir} ${hdr}/${dir} SYMBOLIC)
  endif()
endforeach()

add_library(fmt_headers INTERFACE)
target_include_directories(fmt_headers SYSTEM INTERFACE ${hdr})
target_compile_definitions(fmt_headers INTERFACE FMT_HEADER_ONLY)
add_library(fmt::fmt ALIAS fmt_headers)

add_library(json_headers INTERFACE)
target_include_directories(json_headers SYSTEM INTERFACE ${hdr})
add_library(nlohmann_json::nlohmann_json ALIAS json_headers)

# Asio on Windows sockets; Windows 10 is the oldest system we run on.
add_library(boost_headers INTERFACE)
target_include_directories(boost_headers SYSTEM INTERFACE ${hdr})
target_compile_definitions(boost_headers INTERFACE _WIN32_WINNT=0x0A00 BOOST_ASIO_NO_DEPRECATED)
target_link_libraries(boost_headers INTERFACE ws2_32 mswsock)
add_library(Boost::headers ALIAS boost_headers)

find_package(Threads REQUIRED)

# libjpeg-turbo and libpng from Debian's sources (scripts/win-deps prints the folder).
set(ORBIVANE_WIN_DEPS "" CACHE PATH "Prefix of the libraries made by scripts/win-deps")
if(NOT ORBIVANE_WIN_DEPS)
  execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/win-deps
    OUTPUT_VARIABLE win_deps OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(ORBIVANE_WIN_DEPS ${win_deps} CACHE PATH "Prefix of the libraries made by scripts/win-deps" FORCE)
endif()
add_library(turbojpeg_static STATIC IMPORTED)
set_target_properties(turbojpeg_static PROPERTIES IMPORTED_LOCATION ${ORBIVANE_WIN_DEPS}/lib/libturbojpeg.a
  INTERFACE_INCLUDE_DIRECTORIES ${ORBIVANE_WIN_DEPS}/include)
add_library(PkgConfig::TURBOJPEG ALIAS turbojpeg_static)
add_library(png_static STATIC IMPORTED)
set_target_properties(png_static PROPERTIES IMPORTED_LOCATION ${ORBIVANE_WIN_DEPS}/lib/libpng16.a
  INTERFACE_INCLUDE_DIRECTORIES ${ORBIVANE_WIN_DEPS}/include
  INTERFACE_LINK_LIBRARIES /usr/x86_64-w64-mingw32/lib/libz.a)
add_library(PNG::PNG ALIAS png_static)

# One program file each: the C and C++ runtimes and winpthreads linked in.
add_link_options(-static -static-libgcc -static-libstdc++)
# Unicode Win32 calls; no min/max macros over std::min and std::max.
add_compile_definitions(UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0A00
  # localtime_r and gmtime_r from the C runtime's headers.
  _POSIX_THREAD_SAFE_FUNCTIONS)

if(ORBIVANE_TESTS)
  # Debian's googletest sources, built for the target.
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # Test programs run under wine, each with a prefix and an X screen of its own
  # (scripts/wine-test).
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/scripts/wine-test CACHE FILEPATH "" FORCE)
endif()
