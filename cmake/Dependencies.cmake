# Every third-party library of the project, found once here so that modules only link targets.
find_package(Threads REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
find_package(ZLIB REQUIRED)
find_package(BZip2 REQUIRED)
find_package(LibLZMA REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(nlohmann_json 3 REQUIRED)
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets Svg Charts Test Concurrent)
find_package(Cups REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
pkg_check_modules(AVAHI REQUIRED IMPORTED_TARGET avahi-client)
pkg_check_modules(ESPEAK REQUIRED IMPORTED_TARGET espeak-ng)

# Asio is header-only, standalone.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(qor_asio INTERFACE)
target_include_directories(qor_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(qor_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(qor_asio INTERFACE Threads::Threads)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # Asio only probes clang for the old experimental coroutines; clang 14 has the standard ones.
    target_compile_definitions(qor_asio INTERFACE ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1)
endif()

if(QOR_BUILD_TESTS)
    find_package(GTest REQUIRED)
endif()
if(QOR_BUILD_BENCH)
    find_package(benchmark REQUIRED)
endif()

# Qt code converts strings only explicitly.
set(QOR_QT_DEFINITIONS QT_NO_KEYWORDS QT_NO_CAST_FROM_ASCII QT_NO_CAST_TO_ASCII QT_NO_URL_CAST_FROM_STRING)
