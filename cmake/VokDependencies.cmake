# Every outside library the project links, found once for all components.
# scripts/setup installs them from Debian's packages.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)

# BLAKE3 comes from LLVM's support library (C API in llvm-c/blake3.h).
set(VOK_LLVM_ROOT /usr/lib/llvm-15 CACHE PATH "LLVM 15 installation providing BLAKE3")
add_library(vok_llvm_blake3 INTERFACE)
target_include_directories(vok_llvm_blake3 SYSTEM INTERFACE ${VOK_LLVM_ROOT}/include)
target_link_libraries(vok_llvm_blake3 INTERFACE ${VOK_LLVM_ROOT}/lib/libLLVMSupport.a)

find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
# Boost.Asio (header-only) carries the client server's sockets and event loop.
find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS headers)
# simdjson reads the model layer's streamed events (libsimdjson-dev).
find_package(simdjson REQUIRED)
find_package(SQLite3 REQUIRED)
# libpng checks and decodes generated images (libpng-dev; brings zlib).
find_package(PNG REQUIRED)
find_package(ZLIB REQUIRED)
# The design PNG writer compresses its image data with zlib and checks it with libdeflate
# (libdeflate-dev).
pkg_check_modules(LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)
pkg_check_modules(XAPIAN REQUIRED IMPORTED_TARGET xapian-core)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
# Office packages are ZIP archives (libarchive-dev); PDF text comes from poppler-cpp
# (libpoppler-cpp-dev), linked only by the files component's PDF text helper program.
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
# The files component opens libarchive with dlopen on first use (its tests link it): its
# headers only, so that the program does not load it and the libraries under it at every start.
add_library(vok_libarchive_headers INTERFACE)
target_include_directories(vok_libarchive_headers SYSTEM INTERFACE ${LIBARCHIVE_INCLUDE_DIRS})
pkg_check_modules(POPPLER_CPP REQUIRED IMPORTED_TARGET poppler-cpp)
# The saved secrets' key in the desktop's Secret Service (libsecret-1-dev), in vok-connect:
# compiled against its headers, opened with dlopen on first use, so that libsecret and the GLib
# libraries under it are not loaded at every start of the program.
pkg_check_modules(LIBSECRET REQUIRED libsecret-1)
add_library(vok_libsecret_headers INTERFACE)
target_include_directories(vok_libsecret_headers SYSTEM INTERFACE ${LIBSECRET_INCLUDE_DIRS})
target_compile_options(vok_libsecret_headers INTERFACE ${LIBSECRET_CFLAGS_OTHER})
# Time zones by IANA name, on the system's tz database (libhowardhinnant-date-dev, tzdata).
find_package(date CONFIG REQUIRED)

if(VOK_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(VOK_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
