# Shared helpers for the quenmark build: warnings, sanitizers, and the
# conventions every library, program, test and benchmark follows.

set(QUENMARK_WARNING_FLAGS -Wall -Wextra)
if(QUENMARK_WERROR)
  list(APPEND QUENMARK_WARNING_FLAGS -Werror)
endif()

# Every test program links most of the libraries, so their debug sections and
# relocations add up to gigabytes in each build folder: the debug sections are
# written compressed and the relative relocations packed, where the tools can.
include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)
check_cxx_compiler_flag(-gz QUENMARK_HAS_COMPRESSED_DEBUG)
if(QUENMARK_HAS_COMPRESSED_DEBUG)
  add_compile_options(-gz)
  add_link_options(-gz)
endif()
check_linker_flag(CXX "LINKER:-z,pack-relative-relocs" QUENMARK_HAS_PACKED_RELOCS)
if(QUENMARK_HAS_PACKED_RELOCS)
  add_link_options("LINKER:-z,pack-relative-relocs")
endif()

if(QUENMARK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(QUENMARK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "The fuzz targets need clang (use the 'fuzz' preset)")
  endif()
  # Undefined behaviour stops the run like a memory fault does, so a finding
  # leaves its input behind instead of a line in the log.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # Debian's toml++ is a shared library built without instrumentation, so the
  # fuzzers would see neither coverage nor memory faults inside the parser.
  # Here every user compiles the parser from the same Debian headers instead:
  # the package's config file defines its own target (with TOML_HEADER_ONLY=0)
  # only when none exists yet, so this one, made first, is the one all use.
  find_path(QUENMARK_TOMLPLUSPLUS_INCLUDE_DIR toml++/toml.h REQUIRED)
  add_library(tomlplusplus::tomlplusplus INTERFACE IMPORTED GLOBAL)
  target_include_directories(tomlplusplus::tomlplusplus INTERFACE "${QUENMARK_TOMLPLUSPLUS_INCLUDE_DIR}")
  target_compile_definitions(tomlplusplus::tomlplusplus INTERFACE TOML_HEADER_ONLY=1)
  target_compile_features(tomlplusplus::tomlplusplus INTERFACE cxx_std_17)
  target_compile_options(tomlplusplus::tomlplusplus INTERFACE
    "-fsanitize-ignorelist=${CMAKE_CURRENT_LIST_DIR}/fuzz_toml_ignorelist.txt")
endif()

# Adds every immediate child folder of the current source folder that has a
# CMakeLists.txt, in name order, so areas can be added without editing their parent.
function(quenmark_add_children)
  file(GLOB children LIST_DIRECTORIES true RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/${child}" AND EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt")
      add_subdirectory("${child}")
    endif()
  endforeach()
endfunction()

function(quenmark_target_defaults target)
  target_compile_options(${target} PRIVATE ${QUENMARK_WARNING_FLAGS})
  target_compile_features(${target} PUBLIC cxx_std_20)
endfunction()

# quenmark_add_library(name [STATIC|SHARED|INTERFACE] SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...]
#                      [INCLUDE_DIRS ...] [APP])
# APP marks a library as part of the quenmark executable: the executable links every such library.
function(quenmark_add_library name)
  cmake_parse_arguments(ARG "STATIC;SHARED;INTERFACE;APP" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS;INCLUDE_DIRS" ${ARGN})
  if(ARG_INTERFACE)
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARG_PUBLIC_DEPS})
    if(ARG_INCLUDE_DIRS)
      target_include_directories(${name} INTERFACE ${ARG_INCLUDE_DIRS})
    endif()
  else()
    set(kind STATIC)
    if(ARG_SHARED)
      set(kind SHARED)
    endif()
    add_library(${name} ${kind} ${ARG_SOURCES})
    quenmark_target_defaults(${name})
    target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    if(ARG_INCLUDE_DIRS)
      target_include_directories(${name} PUBLIC ${ARG_INCLUDE_DIRS})
    endif()
  endif()
  if(ARG_APP)
    set_property(GLOBAL APPEND PROPERTY QUENMARK_APP_LIBRARIES ${name})
  endif()
endfunction()

# quenmark_add_test(name SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT seconds] [NO_GTEST_MAIN])
# Builds one GoogleTest program and registers its cases with CTest.
function(quenmark_add_test name)
  cmake_parse_arguments(ARG "NO_GTEST_MAIN" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  # Every test program answers message boxes and pickers at once.
  add_executable(${name} ${ARG_SOURCES} "${PROJECT_SOURCE_DIR}/tests/answer_dialogs.cpp")
  quenmark_target_defaults(${name})
  if(ARG_NO_GTEST_MAIN)
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock Threads::Threads)
  else()
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  # An empty LABELS value would take the next property's name as its value.
  set(label_property)
  if(ARG_LABELS)
    set(label_property LABELS "${ARG_LABELS}")
  endif()
  # Program tests run three frames of the stand-in title's loop unless they
  # ask for more: its default of 120 paced frames takes minutes in the
  # sanitizer build.
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY "${CMAKE_BINARY_DIR}/bin"
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "QUENMARK_STANDIN_FRAMES=3" ${label_property})
endfunction()

# quenmark_add_benchmark(name SOURCES ... [DEPS ...])
function(quenmark_add_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  quenmark_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
endfunction()

# quenmark_add_fuzzer(name SOURCES ... [DEPS ...])
function(quenmark_add_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  quenmark_target_defaults(${name})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()

# quenmark_add_spirv(<target> OUTPUT_DIR <dir> SOURCES <glsl>...): compiles each
# GLSL source for Vulkan 1.2 into <dir>/<name>.spv and validates it with
# spirv-val; <target> builds them all.
function(quenmark_add_spirv target)
  cmake_parse_arguments(ARG "" "OUTPUT_DIR" "SOURCES" ${ARGN})
  find_program(GLSLC glslc REQUIRED)
  find_program(SPIRV_VAL spirv-val REQUIRED)
  set(outputs)
  foreach(source ${ARG_SOURCES})
    get_filename_component(name "${source}" NAME)
    set(spirv "${ARG_OUTPUT_DIR}/${name}.spv")
    add_custom_command(OUTPUT "${spirv}"
      COMMAND "${CMAKE_COMMAND}" -E make_directory "${ARG_OUTPUT_DIR}"
      COMMAND "${GLSLC}" --target-env=vulkan1.2 "${source}" -o "${spirv}"
      COMMAND "${SPIRV_VAL}" --target-env vulkan1.2 "${spirv}"
      DEPENDS "${source}"
      COMMENT "Compiling shader ${name}")
    list(APPEND outputs "${spirv}")
  endforeach()
  add_custom_target(${target} DEPENDS ${outputs})
endfunction()
