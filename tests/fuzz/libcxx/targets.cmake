# Included by ../CMakeLists.txt in the g++ build: builds ./CMakeLists.txt with clang++-16 and libc++
# when they are installed (scripts/install-deps installs them) and adds a short CTest run of each
# target over its seeds. Each run starts from a fresh corpus folder, so the seeds stay untouched.
set(KAVEL_FUZZ_LIBCXX_TARGETS fuzz_json fuzz_update_manifest fuzz_minisign)
find_program(KAVEL_FUZZ_CLANGXX16 NAMES clang++-16)
if(NOT KAVEL_FUZZ_CLANGXX16 OR NOT EXISTS /usr/lib/llvm-16/include/c++/v1/expected)
  message(STATUS "Fuzz targets on std::expected skipped: clang++-16 with libc++ (libc++-16-dev) not found")
else()
  include(ExternalProject)
  set(libcxx_build ${CMAKE_CURRENT_BINARY_DIR}/libcxx)
  set(libcxx_byproducts)
  foreach(target ${KAVEL_FUZZ_LIBCXX_TARGETS})
    list(APPEND libcxx_byproducts ${libcxx_build}/${target})
  endforeach()
  ExternalProject_Add(kavel_fuzz_libcxx_targets
    SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR}
    BINARY_DIR ${libcxx_build}
    CMAKE_ARGS -DCMAKE_CXX_COMPILER=${KAVEL_FUZZ_CLANGXX16} -DCMAKE_BUILD_TYPE=RelWithDebInfo
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    BUILD_BYPRODUCTS ${libcxx_byproducts})
  foreach(target ${KAVEL_FUZZ_LIBCXX_TARGETS})
    add_test(NAME ${target}
      COMMAND sh -c "rm -rf \"$0\" && mkdir -p \"$0\" && exec \"$1\" -runs=100000 -seed=1 -max_len=4096 \"$0\" \"$2\""
              ${libcxx_build}/corpus-${target} ${libcxx_build}/${target} ${CMAKE_CURRENT_LIST_DIR}/seeds/${target})
    set_tests_properties(${target} PROPERTIES TIMEOUT 600)
  endforeach()
endif()
