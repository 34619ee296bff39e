# One interface target carries the flags every target of the project builds with.
add_library(km_flags INTERFACE)
target_compile_features(km_flags INTERFACE cxx_std_17)
target_compile_options(km_flags INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wold-style-cast -Wnon-virtual-dtor -Woverloaded-virtual)
# Each function in a section of its own, so that the link can place kmzd's functions in the
# order app/kmzd.order gives (app/CMakeLists.txt).
if(KM_ORDER_FUNCTIONS)
  target_compile_options(km_flags INTERFACE -ffunction-sections)
endif()
if(KM_WERROR)
  target_compile_options(km_flags INTERFACE -Werror)
endif()
target_compile_definitions(km_flags INTERFACE
  QT_NO_CAST_FROM_ASCII
  QT_NO_CAST_TO_ASCII
  QT_NO_URL_CAST_FROM_STRING
  QT_NO_CAST_FROM_BYTEARRAY
  QT_NO_FOREACH)
if(KM_SANITIZE)
  target_compile_options(km_flags INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                            -fno-sanitize-recover=undefined)
  target_link_options(km_flags INTERFACE -fsanitize=address,undefined)
  # GCC's flow analysis gives false "may be used uninitialized" warnings on sanitized code
  # (moves out of std::optional in Qt's containers); the plain build keeps the warning.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(km_flags INTERFACE -Wno-maybe-uninitialized)
  endif()
endif()

# No test reaches the maker's server: unless a test starts its own fixture, the server is a
# closed local port (tests/support/test_main.cpp sets the same for the GoogleTest programs).
set(KM_TEST_SERVER_ENV "KEMRI_SERVER_BASE=https://127.0.0.1:1")

# km_add_gtest(name SOURCES ... LIBS ... [PROPERTIES prop value ...]): one GoogleTest
# executable whose test cases CTest sees one by one, as "<name>.<Suite>.<Case>": each runs in a
# process of its own, a GTEST_SKIP is reported as skipped, and `ctest -R` picks single cases.
# The cases are listed when ctest runs (so a test added in a source is seen without a new
# configure). PROPERTIES go to every case (TIMEOUT, RESOURCE_LOCK, ...).
include(GoogleTest)
function(km_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE km_flags km_test_support ${ARG_LIBS})
  # One environment entry only: the discovery flattens a list-valued property into further
  # property names (and so lost TIMEOUT). The shared test main pins the locale and points the
  # maker's server at a closed port itself.
  gtest_discover_tests(${name}
    TEST_PREFIX "${name}."
    DISCOVERY_MODE PRE_TEST
    NO_PRETTY_VALUES
    DISCOVERY_TIMEOUT 120
    PROPERTIES
      ENVIRONMENT "QT_QPA_PLATFORM=offscreen"
      TIMEOUT 300
      ${ARG_PROPERTIES})
endfunction()
