# The library room (src/library) and libkavro2tiff, the installed library, with its CMake package
# and pkg-config file.
#
# The rooms from the stages to the pipeline are compiled as position-independent code, so that
# one set of their objects makes both the programs and the installed libraries: kavro_library
# (src/library, the public calls of the library) sits on the pipeline, and kavro2tiff and
# kavro2tiff-batch sit on kavro_library. libkavro2tiff.a and libkavro2tiff.so are the objects of
# those rooms, linked with the system's libtiff (the programs may link libtiff statically).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

add_library(kavro_library STATIC src/library/library.cpp)
target_link_libraries(kavro_library PUBLIC kavro_pipeline)

set(kavro_library_rooms kavro_input kavro_convert kavro_output kavro_pipeline kavro_library)
set_target_properties(${kavro_library_rooms} PROPERTIES POSITION_INDEPENDENT_CODE ON)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  # Calls within the library stay direct, as in a program: no symbol of it is interposed.
  # Its few thread-local variables (some bytes) live in each thread's static block, which a
  # loaded library also gets a little of: as dynamic ones they would be allocated at a thread's
  # first use, and where that allocation fails (ulimit -v) the C library aborts the process
  # instead of failing the thread's start, which the pool handles.
  foreach(room IN LISTS kavro_library_rooms)
    target_compile_options(${room} PRIVATE -fno-semantic-interposition -ftls-model=initial-exec)
  endforeach()
endif()

set(kavro_library_objects "")
foreach(room IN LISTS kavro_library_rooms)
  list(APPEND kavro_library_objects $<TARGET_OBJECTS:${room}>)
endforeach()

# Installed as libkavro2tiff.so (kavro2tiff::kavro2tiff) and libkavro2tiff.a
# (kavro2tiff::kavro2tiff_static); both need libtiff and the threads library of the system.
add_library(kavro2tiff_shared SHARED ${kavro_library_objects})
add_library(kavro2tiff_static STATIC ${kavro_library_objects})
set_target_properties(kavro2tiff_shared PROPERTIES OUTPUT_NAME kavro2tiff EXPORT_NAME kavro2tiff
                      VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
                      LINKER_LANGUAGE CXX)
set_target_properties(kavro2tiff_static PROPERTIES OUTPUT_NAME kavro2tiff
                      EXPORT_NAME kavro2tiff_static LINKER_LANGUAGE CXX)
target_link_libraries(kavro2tiff_shared PUBLIC TIFF::TIFF Threads::Threads)
target_link_libraries(kavro2tiff_static PUBLIC TIFF::TIFF Threads::Threads)
foreach(target kavro2tiff_shared kavro2tiff_static)
  target_include_directories(${target} INTERFACE
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_compile_features(${target} INTERFACE cxx_std_17)
endforeach()

set(kavro_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/kavro2tiff)
install(TARGETS kavro2tiff_shared kavro2tiff_static EXPORT kavro2tiffTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES include/kavro2tiff/kavro2tiff.hpp
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kavro2tiff)
install(EXPORT kavro2tiffTargets NAMESPACE kavro2tiff:: DESTINATION ${kavro_package_dir})
configure_package_config_file(cmake/kavro2tiffConfig.cmake.in
  ${PROJECT_BINARY_DIR}/kavro2tiffConfig.cmake INSTALL_DESTINATION ${kavro_package_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kavro2tiffConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kavro2tiffConfig.cmake
        ${PROJECT_BINARY_DIR}/kavro2tiffConfigVersion.cmake DESTINATION ${kavro_package_dir})
# The pkg-config file names its prefix from where it lies, so that an install under any
# --prefix (or DESTDIR) finds its own library and header.
file(RELATIVE_PATH kavro_pc_to_prefix /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(cmake/kavro2tiff.pc.in ${PROJECT_BINARY_DIR}/kavro2tiff.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kavro2tiff.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
