# Kit, type and slot tables and the type catalog are generated from the
# declarative kit definitions (engine/*/kits/*.kit) by tools/kitgen/kitgen.py.
# The catalog's JSON text lands next to the engine binary as catalog.json,
# for reading; the engine carries it compressed in CatalogData_auto.cpp.
file(GLOB VYN_KIT_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/engine/*/kits/*.kit)
list(SORT VYN_KIT_FILES)
set(VYN_KITGEN ${CMAKE_SOURCE_DIR}/tools/kitgen/kitgen.py)
set(VYN_KITGEN_DIR ${CMAKE_BINARY_DIR}/generated)
set(VYN_CATALOG_FILE ${CMAKE_BINARY_DIR}/catalog.json)
# The block reference: a Markdown page per kit and index.md, in the build
# tree (never committed).
set(VYN_REFERENCE_DIR ${CMAKE_BINARY_DIR}/blocks)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VYN_KITGEN})

# The list of outputs is known at configure time; the files themselves are
# written at build time whenever a definition or the generator changes.
execute_process(
  COMMAND ${Python3_EXECUTABLE} ${VYN_KITGEN} --list --out ${VYN_KITGEN_DIR}
          --catalog ${VYN_CATALOG_FILE} --reference ${VYN_REFERENCE_DIR} ${VYN_KIT_FILES}
  OUTPUT_VARIABLE VYN_KITGEN_OUTPUTS
  ERROR_VARIABLE VYN_KITGEN_ERRORS
  RESULT_VARIABLE VYN_KITGEN_RESULT)
if(NOT VYN_KITGEN_RESULT EQUAL 0)
  message(FATAL_ERROR "kit definitions rejected:\n${VYN_KITGEN_ERRORS}")
endif()
string(REPLACE "\n" ";" VYN_KITGEN_OUTPUTS "${VYN_KITGEN_OUTPUTS}")
list(FILTER VYN_KITGEN_OUTPUTS EXCLUDE REGEX "^$")
set(VYN_KITGEN_SOURCES ${VYN_KITGEN_OUTPUTS})
list(FILTER VYN_KITGEN_SOURCES INCLUDE REGEX "\\.cpp$")
# The descriptions are the host's (tools/host), not the engine's.
list(FILTER VYN_KITGEN_SOURCES EXCLUDE REGEX "/host/KitDocs_auto\\.cpp$")

set(VYN_KITGEN_STAMP ${VYN_KITGEN_DIR}/kitgen.stamp)
add_custom_command(
  OUTPUT ${VYN_KITGEN_STAMP}
  BYPRODUCTS ${VYN_KITGEN_OUTPUTS}
  COMMAND ${Python3_EXECUTABLE} ${VYN_KITGEN} --out ${VYN_KITGEN_DIR} --stamp ${VYN_KITGEN_STAMP}
          --catalog ${VYN_CATALOG_FILE} --reference ${VYN_REFERENCE_DIR} ${VYN_KIT_FILES}
  DEPENDS ${VYN_KITGEN} ${VYN_KIT_FILES}
  COMMENT "Generating kit, type and slot tables and the type catalog"
  VERBATIM)
add_custom_target(vyn_kitgen DEPENDS ${VYN_KITGEN_STAMP})
set_source_files_properties(${VYN_KITGEN_OUTPUTS} PROPERTIES GENERATED TRUE)
