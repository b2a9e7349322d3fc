# The embedded interface: ui/ is built by Vite into ui/dist, every file is Brotli-compressed and the
# table is compiled into the static library kolvanet_assets (linked by the program and the tests).
find_program(NPM_PROGRAM npm REQUIRED)
set(UI_DIR ${CMAKE_SOURCE_DIR}/ui)
file(GLOB_RECURSE UI_SOURCES CONFIGURE_DEPENDS ${UI_DIR}/src/* ${UI_DIR}/public/*)
list(FILTER UI_SOURCES EXCLUDE REGEX "\\.test\\.[jt]sx?$")
set(UI_STAMP ${CMAKE_BINARY_DIR}/ui/dist.stamp)
add_custom_command(
  OUTPUT ${UI_STAMP}
  COMMAND ${CMAKE_COMMAND} -DUI_DIR=${UI_DIR} -DNPM=${NPM_PROGRAM} -DSTAMP=${UI_STAMP}
          -P ${CMAKE_SOURCE_DIR}/cmake/build_ui.cmake
  DEPENDS ${UI_SOURCES} ${UI_DIR}/index.html ${UI_DIR}/package.json ${UI_DIR}/package-lock.json
          ${UI_DIR}/vite.config.js ${CMAKE_SOURCE_DIR}/cmake/build_ui.cmake
  COMMENT "Building the page (Vite)"
  VERBATIM)

add_executable(kolvanet-embed-assets ${CMAKE_SOURCE_DIR}/cmake/embed_assets.cpp)
target_link_libraries(kolvanet-embed-assets PRIVATE PkgConfig::SYSLIBS)

set(UI_TABLE ${CMAKE_BINARY_DIR}/generated/embedded_assets.cpp)
add_custom_command(
  OUTPUT ${UI_TABLE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND kolvanet-embed-assets ${UI_DIR}/dist ${UI_TABLE}
  DEPENDS ${UI_STAMP} kolvanet-embed-assets
  COMMENT "Embedding the page"
  VERBATIM)

add_library(kolvanet_assets STATIC ${UI_TABLE})
target_include_directories(kolvanet_assets PRIVATE ${CMAKE_SOURCE_DIR}/src)
