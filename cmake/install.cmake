# Installing trinx: the host, the Osk runtime as a shared library for the
# programs that embed it, its header, the pkg-config and CMake package files
# and the editors' syntax files; and the Debian package made of them
# (`cpack -G DEB` in a build directory).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The runtime's version is said once, in osk.h.
file(STRINGS runtime/osk.h osk_version_line REGEX "OSK_VERSION_WORD = 0x[0-9a-fA-F]+")
if(NOT osk_version_line MATCHES "0x([0-9a-fA-F]+)")
  message(FATAL_ERROR "runtime/osk.h: OSK_VERSION_WORD not found")
endif()
math(EXPR OSK_VERSION_MAJOR "(0x${CMAKE_MATCH_1} >> 24) & 255")
math(EXPR OSK_VERSION_MINOR "(0x${CMAKE_MATCH_1} >> 16) & 255")
math(EXPR OSK_VERSION_PATCH "(0x${CMAKE_MATCH_1} >> 8) & 255")
set(OSK_VERSION "${OSK_VERSION_MAJOR}.${OSK_VERSION_MINOR}.${OSK_VERSION_PATCH}")
# Before 1.0 every minor version may change the binary interface.
set(OSK_SOVERSION "${OSK_VERSION_MAJOR}.${OSK_VERSION_MINOR}")

# libosk.so: the language's libraries whole, exporting osk.h's operations
# only (runtime/osk.map). Its objects are the ones trinx links statically,
# built position-independent; without semantic interposition the compiler
# still inlines and calls directly inside the library, as it does for trinx.
set(OSK_LAYERS osk_modules osk_compiler osk_vm osk_isa osk_runtime)
set_target_properties(osk osk_symbols osk_classes ${OSK_LAYERS} PROPERTIES POSITION_INDEPENDENT_CODE ON)
foreach(t osk osk_symbols osk_classes ${OSK_LAYERS})
  target_compile_options(${t} PRIVATE -fno-semantic-interposition)
endforeach()
add_library(osk_shared SHARED runtime/open.cpp)
get_target_property(osk_open_includes osk INCLUDE_DIRECTORIES)
target_include_directories(osk_shared PRIVATE ${osk_open_includes}
  INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/osk> $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/runtime>)
target_compile_options(osk_shared PRIVATE -fno-semantic-interposition)
target_compile_features(osk_shared INTERFACE cxx_std_20)
set(osk_archives "")
foreach(t ${OSK_LAYERS})
  list(APPEND osk_archives $<TARGET_FILE:${t}>)
endforeach()
target_link_options(osk_shared PRIVATE LINKER:--whole-archive ${osk_archives} LINKER:--no-whole-archive
  LINKER:--version-script=${PROJECT_SOURCE_DIR}/runtime/osk.map LINKER:--no-undefined)
target_link_libraries(osk_shared PRIVATE m)
add_dependencies(osk_shared ${OSK_LAYERS})
set_target_properties(osk_shared PROPERTIES OUTPUT_NAME osk EXPORT_NAME osk
  VERSION ${OSK_VERSION} SOVERSION ${OSK_SOVERSION}
  LINK_DEPENDS "${PROJECT_SOURCE_DIR}/runtime/osk.map;${osk_archives}")

# Editor support, made from the tables the lexer reads.
add_executable(osk_make_syntax docs/editors/make_syntax.cpp)
target_include_directories(osk_make_syntax PRIVATE runtime isa)
set(OSK_SYNTAX_FILES ${CMAKE_BINARY_DIR}/editors/vim/syntax/osk.vim
                     ${CMAKE_BINARY_DIR}/editors/vim/ftdetect/osk.vim
                     ${CMAKE_BINARY_DIR}/editors/osk.tmLanguage.json)
add_custom_command(OUTPUT ${OSK_SYNTAX_FILES}
  COMMAND osk_make_syntax ${CMAKE_BINARY_DIR}/editors
  DEPENDS osk_make_syntax
  COMMENT "Making the editors' syntax files")
add_custom_target(osk_syntax ALL DEPENDS ${OSK_SYNTAX_FILES})

install(TARGETS trinx RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS osk_shared EXPORT oskTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES runtime/osk.h runtime/records.h runtime/exceptions.def runtime/metamethods.def runtime/keywords.def
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/osk)
file(RELATIVE_PATH OSK_PC_TO_PREFIX "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
configure_file(cmake/osk.pc.in ${CMAKE_BINARY_DIR}/osk.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/osk.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
install(EXPORT oskTargets NAMESPACE osk:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/osk)
configure_package_config_file(cmake/oskConfig.cmake.in ${CMAKE_BINARY_DIR}/oskConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/osk)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/oskConfigVersion.cmake
  VERSION ${OSK_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/oskConfig.cmake ${CMAKE_BINARY_DIR}/oskConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/osk)
install(DIRECTORY ${CMAKE_BINARY_DIR}/editors/ DESTINATION ${CMAKE_INSTALL_DATADIR}/trinx/editors)
install(DIRECTORY ${CMAKE_BINARY_DIR}/editors/vim/ DESTINATION ${CMAKE_INSTALL_DATADIR}/vim/vimfiles)
install(DIRECTORY examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/guide FILES_MATCHING PATTERN "*.md")

# The Debian package: one package with the host, the runtime library and
# what embedding needs; its dependencies come from the libraries it links.
set(CPACK_PACKAGE_NAME trinx)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The trinx developers")
set(CPACK_PACKAGE_CONTACT "The trinx developers <trinx@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "script host for the Osk language, with media, networking and engines")
set(CPACK_PACKAGE_DESCRIPTION "trinx runs programs written in Osk, a scripting language, with modules for SDL video, events and audio, TCP networking, images, OpenGL and MIDI input, and its own raster, sound and physics engines. The Osk runtime is included as a shared library (libosk) with its header and pkg-config file, for programs that embed it.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION interpreters)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_GENERATOR DEB)
include(CPack)
