# quorix_include_root(<target> <scope>)
# Gives <target> an include folder of its own in which only the calling folder's headers are found, as
# "<prefix>/Name.h": the folder's path below src/, or its own name for a folder outside src/ (sim/, tests/support/).
# So a file sees exactly the headers of its own library and of the libraries it links.
function(quorix_include_root target scope)
  file(RELATIVE_PATH _prefix "${PROJECT_SOURCE_DIR}/src" "${CMAKE_CURRENT_SOURCE_DIR}")
  if(_prefix MATCHES "^\\.\\.")
    get_filename_component(_prefix "${CMAKE_CURRENT_SOURCE_DIR}" NAME)
  endif()
  set(_root "${CMAKE_BINARY_DIR}/include/${target}")
  get_filename_component(_parent "${_root}/${_prefix}" DIRECTORY)
  file(MAKE_DIRECTORY "${_parent}")
  file(REMOVE "${_root}/${_prefix}")
  file(CREATE_LINK "${CMAKE_CURRENT_SOURCE_DIR}" "${_root}/${_prefix}" SYMBOLIC)
  target_include_directories(${target} ${scope} "${_root}")
endfunction()

# quorix_add_library(<name> [DEPS <targets...>] [PRIVATE <targets...>])
# One static library per folder: every .cpp/.h/.ui/.qrc under the calling folder belongs to it, so new files
# need no edit here. A folder without sources yet becomes an INTERFACE library that still carries its deps.
# DEPS: the libraries this library's headers include (its users see their headers too); PRIVATE: the ones
# only its sources include.
function(quorix_add_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE" ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "quorix_add_library(${name}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  file(GLOB_RECURSE _src CONFIGURE_DEPENDS
    "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.c"
    "${CMAKE_CURRENT_SOURCE_DIR}/*.h" "${CMAKE_CURRENT_SOURCE_DIR}/*.ui" "${CMAKE_CURRENT_SOURCE_DIR}/*.qrc")
  set(_has_cpp FALSE)
  foreach(f IN LISTS _src)
    if(f MATCHES "\\.(cpp|c)$")
      set(_has_cpp TRUE)
    endif()
  endforeach()
  if(_has_cpp)
    add_library(${name} STATIC ${_src})
    quorix_include_root(${name} PUBLIC)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE})
  else()
    add_library(${name} INTERFACE)
    quorix_include_root(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} ${ARG_PRIVATE})
  endif()
endfunction()

# What every test command goes through: the program runs in a fresh temporary home (HOME with empty XDG data,
# config and runtime folders) that is removed after the run, so no earlier run can change its outcome.
set(QUORIX_TEST_HOME "${CMAKE_CURRENT_LIST_DIR}/test-home.sh")

# quorix_add_test(<name> SOURCES <files...> LIBS <targets...> [ENV <VAR=value...>] [TIMEOUT <s>])
# A Qt Test program run by ctest, offscreen, in a fresh temporary home of its own (QUORIX_TEST_HOME).
function(quorix_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE Qt5::Test ${ARG_LIBS})
  target_compile_definitions(${name} PRIVATE
    QUORIX_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QUORIX_STAGE_DIR="${QUORIX_STAGE_DIR}"
    QUORIX_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/tests/fixtures")
  add_test(NAME ${name} COMMAND "${QUORIX_TEST_HOME}" ${name} $<TARGET_FILE:${name}>)
  set(_env "QT_QPA_PLATFORM=offscreen" "ASAN_OPTIONS=detect_leaks=0" "UBSAN_OPTIONS=print_stacktrace=1" ${ARG_ENV})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${_env}" TIMEOUT ${ARG_TIMEOUT})
endfunction()
