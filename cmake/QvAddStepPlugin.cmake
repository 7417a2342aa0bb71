# qv_add_step_plugin(<name> CATALOG <catalog.jsonld>... SOURCES <source>... [ONLY <iri-prefix>])
#
# Builds the step plugin <name>: qv_siggen runs at build time on the catalogs
# (again whenever one changes) and writes <name>_sig.h, which the sources
# include; the library is a MODULE with the platform's plugin suffix, no "lib"
# prefix and only the QV_PLUGIN_EXPORT symbols visible, so the engine's
# --plugins directory can hold it as it is. Relative catalog paths are taken
# from the current source directory.
function(qv_add_step_plugin name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "ONLY" "CATALOG;SOURCES")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "qv_add_step_plugin(${name}): unknown arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_CATALOG OR NOT arg_SOURCES)
    message(FATAL_ERROR "qv_add_step_plugin(${name}): needs CATALOG and SOURCES")
  endif()

  set(generated_dir ${CMAKE_CURRENT_BINARY_DIR}/${name}_generated)
  set(header ${generated_dir}/${name}_sig.h)
  set(siggen_args)
  set(catalogs)
  foreach(catalog IN LISTS arg_CATALOG)
    get_filename_component(catalog ${catalog} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND siggen_args --steps ${catalog})
    list(APPEND catalogs ${catalog})
  endforeach()
  if(DEFINED arg_ONLY)
    list(APPEND siggen_args --only ${arg_ONLY})
  endif()

  add_custom_command(OUTPUT ${header}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${generated_dir}
    COMMAND qv_pipeline::qv_siggen ${siggen_args} --out ${header}
    DEPENDS ${catalogs} $<TARGET_FILE:qv_pipeline::qv_siggen>
    COMMENT "Generating ${name}_sig.h"
    VERBATIM)

  add_library(${name} MODULE ${arg_SOURCES} ${header})
  target_include_directories(${name} PRIVATE ${generated_dir})
  target_link_libraries(${name} PRIVATE qv_pipeline::step_plugin)
  # The generated header uses inline variables.
  target_compile_features(${name} PRIVATE cxx_std_17)
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  if(WIN32)
    set_target_properties(${name} PROPERTIES SUFFIX ".dll")
  endif()
endfunction()
