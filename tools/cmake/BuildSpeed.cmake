# Compile time: ccache and unity builds, on unless turned off.

# ccache through tools/ccache-launch, which keeps the cache outside the tree and
# hashes paths relative to it, so a fresh clone reuses an earlier clone's work.
# Only when ccache is installed and its cache folder can be written (a build
# user without a home folder compiles directly).
option(QUILLORY_CCACHE "Compile through ccache when it is installed" ON)
if(QUILLORY_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  find_program(QUILLORY_CCACHE_PROGRAM ccache)
  if(DEFINED ENV{CCACHE_DIR})
    set(ccache_dir "$ENV{CCACHE_DIR}")
  elseif(DEFINED ENV{XDG_CACHE_HOME})
    set(ccache_dir "$ENV{XDG_CACHE_HOME}/ccache")
  else()
    set(ccache_dir "$ENV{HOME}/.cache/ccache")
  endif()
  execute_process(COMMAND sh -c "mkdir -p \"$1\" && test -w \"$1\"" sh "${ccache_dir}"
                  RESULT_VARIABLE ccache_dir_status OUTPUT_QUIET ERROR_QUIET)
  if(QUILLORY_CCACHE_PROGRAM AND ccache_dir_status EQUAL 0)
    set(CMAKE_C_COMPILER_LAUNCHER ${PROJECT_SOURCE_DIR}/tools/ccache-launch)
    set(CMAKE_CXX_COMPILER_LAUNCHER ${PROJECT_SOURCE_DIR}/tools/ccache-launch)
    message(STATUS "ccache: ${ccache_dir}")
    # ccache hands the compiler paths relative to the build folder; source
    # locations (panic reports) stay relative to the tree as without it.
    file(RELATIVE_PATH build_to_source ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR})
    string(REGEX REPLACE "/$" "" build_to_source "${build_to_source}")
    if(build_to_source)
      add_compile_options(-fmacro-prefix-map=${build_to_source}/=)
    endif()
  endif()
endif()

# Unity builds: a target's sources compiled a few at a time as one unit, so
# the heavy headers (GTK, WebKit, nlohmann/json, spdlog, GoogleTest) are parsed
# and their templates instantiated once per batch instead of once per file.
# The batch files include their sources by paths relative to the tree, found
# through -iquote (not CMake's own unity files, whose absolute paths would
# keep a clone in another folder from hitting the cache, and give source
# locations a path through the build folder). Sources share a batch only when the names
# they define at file scope differ: helpers in anonymous namespaces (a `log()`
# in each file) would otherwise collide. A source the scan misreads can be
# kept out with SKIP_UNITY_BUILD_INCLUSION.
option(QUILLORY_UNITY "Unity builds of the host targets" ON)
set(QUILLORY_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per unity batch")

# quillory_file_scope_names(<out> <file>): names a source defines at file scope
# (functions, variables, types, aliases, macros), from its unindented lines.
# Reading too many only makes batches smaller.
function(quillory_file_scope_names out file)
  file(STRINGS ${file} lines REGEX "^[A-Za-z_#]")
  set(names)
  set(ident "[A-Za-z_][A-Za-z0-9_]*")
  foreach(line IN LISTS lines)
    if(line MATCHES "^(namespace|using namespace|template)[ <]")
      # Namespaces reopen and an alias may repeat; a template's name is on its next line.
    elseif(line MATCHES "^#[ ]*define[ ]+(${ident})"
       OR line MATCHES "^(struct|class|union|enum|enum class|enum struct)[ ]+(${ident})"
       OR line MATCHES "^using[ ]+(${ident})[ ]*=")
      list(APPEND names ${CMAKE_MATCH_${CMAKE_MATCH_COUNT}})
    elseif(line MATCHES "^[A-Za-z_][A-Za-z0-9_:<>,*& ]*[ *&](${ident})[ ]*(\\(|=|\\[|\\{|;)")
      list(APPEND names ${CMAKE_MATCH_1})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES names)
  set(${out} ${names} PARENT_SCOPE)
endfunction()

function(quillory_unity_target target)
  get_target_property(dir ${target} SOURCE_DIR)
  get_target_property(sources ${target} SOURCES)
  set(batched)
  set(kept)
  foreach(src IN LISTS sources)
    get_filename_component(path ${src} ABSOLUTE BASE_DIR ${dir})
    get_source_file_property(skip ${path} DIRECTORY ${dir} SKIP_UNITY_BUILD_INCLUSION)
    string(FIND "${path}" "${PROJECT_SOURCE_DIR}/" in_tree)
    if(path MATCHES "\\.cpp$" AND in_tree EQUAL 0 AND NOT skip)
      list(APPEND batched ${path})
    else()
      list(APPEND kept ${src})
    endif()
  endforeach()
  list(LENGTH batched count)
  if(count LESS 2)
    return()
  endif()

  # First fit: each source joins the first batch with room and none of its names.
  set(batches 0)
  foreach(path IN LISTS batched)
    quillory_file_scope_names(names ${path})
    set(chosen -1)
    set(i 0)
    while(i LESS batches AND chosen EQUAL -1)
      list(LENGTH batch_${i}_files size)
      set(clash FALSE)
      foreach(name IN LISTS names)
        if(name IN_LIST batch_${i}_names)
          set(clash TRUE)
          break()
        endif()
      endforeach()
      if(size LESS QUILLORY_UNITY_BATCH_SIZE AND NOT clash)
        set(chosen ${i})
      endif()
      math(EXPR i "${i} + 1")
    endwhile()
    if(chosen EQUAL -1)
      set(chosen ${batches})
      math(EXPR batches "${batches} + 1")
      set(batch_${chosen}_files)
      set(batch_${chosen}_names)
    endif()
    list(APPEND batch_${chosen}_files ${path})
    list(APPEND batch_${chosen}_names ${names})
  endforeach()

  set(unity_dir ${PROJECT_BINARY_DIR}/unity/${target})
  set(i 0)
  while(i LESS batches)
    set(text "// Generated: sources of ${target} compiled as one unit.\n")
    foreach(path IN LISTS batch_${i}_files)
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${path})
      string(APPEND text "#include \"${rel}\"\n")
    endforeach()
    file(CONFIGURE OUTPUT ${unity_dir}/unity_${i}.cpp CONTENT "${text}" @ONLY)
    list(APPEND kept ${unity_dir}/unity_${i}.cpp)
    math(EXPR i "${i} + 1")
  endwhile()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept})
  target_compile_options(${target} PRIVATE "SHELL:-iquote ${PROJECT_SOURCE_DIR}")
endfunction()

# quillory_tree_targets(<out>): every target defined in the tree.
function(quillory_tree_targets out)
  set(all)
  set(dirs ${PROJECT_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    list(APPEND all ${targets})
  endwhile()
  set(${out} ${all} PARENT_SCOPE)
endfunction()

# quillory_speed_up_tree(TEST_BINARIES_EXCLUDE <targets>...): called once at the
# end of the top-level list file. Unity batches for every library and program
# (when QUILLORY_UNITY), and the target quillory_test_binaries: every program
# but the excluded ones, i.e. what ctest runs and the helpers its tests start,
# so a sanitizer tree builds no more than that.
function(quillory_speed_up_tree)
  cmake_parse_arguments(ARG "" "" "TEST_BINARIES_EXCLUDE" ${ARGN})
  quillory_tree_targets(targets)
  set(executables)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY)$")
      continue()
    endif()
    if(QUILLORY_UNITY)
      quillory_unity_target(${target})
    endif()
    get_target_property(excluded ${target} EXCLUDE_FROM_ALL)
    if(type STREQUAL "EXECUTABLE" AND NOT excluded AND NOT target IN_LIST ARG_TEST_BINARIES_EXCLUDE)
      list(APPEND executables ${target})
    endif()
  endforeach()
  if(QUILLORY_TESTS)
    add_custom_target(quillory_test_binaries)
    add_dependencies(quillory_test_binaries ${executables})
  endif()
endfunction()
