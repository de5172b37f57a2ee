# Every dependency comes from Debian's packages (scripts/install-deps).
find_package(Threads REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
# Outbound HTTP(S) to the games' authentication backends (libcurl4-openssl-dev).
find_package(CURL REQUIRED)

# Debian's mbedTLS 2.28 ships no CMake package: find the libraries directly.
find_path(MBEDTLS_INCLUDE_DIR mbedtls/version.h REQUIRED)
find_library(MBEDCRYPTO_LIBRARY mbedcrypto REQUIRED)
add_library(tarko_mbedcrypto INTERFACE)
target_include_directories(tarko_mbedcrypto SYSTEM INTERFACE ${MBEDTLS_INCLUDE_DIR})
target_link_libraries(tarko_mbedcrypto INTERFACE ${MBEDCRYPTO_LIBRARY})
add_library(MbedTLS::mbedcrypto ALIAS tarko_mbedcrypto)

if(TARKO_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(TARKO_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
