# The TIFF library the converter links: `kavro_tiff`, an interface target.
#
# A chip converts in well under a millisecond, while the dynamic loader needs more than that to
# map Debian's shared libtiff and the dozen codec libraries it pulls in (webp, zstd, lzma, Lerc
# with libstdc++, jbig, jpeg, deflate, zlib). With KAVRO_STATIC_TIFF the archives that
# `pkg-config --static --libs libtiff-4` names are linked instead, and kavro2tiff is linked
# fully statically: keeping only the C library shared still costs a third more per chip, in the
# loader and its relocations. (The one price: a failing run spends about 2 ms more, since the
# unwinder of a static program sorts its tables on the first exception.)
#
# On by default for native Linux builds when every archive is installed and the toolchain links
# static programs. -DKAVRO_STATIC_TIFF=OFF gives the shared build, which sanitizer and cross
# builds get by default: the sanitizer runtimes do not link into static programs, and the
# archives found may be the build host's.
include(CheckCXXSourceCompiles)
find_package(PkgConfig QUIET)
set(kavro_tiff_archives "")
set(kavro_tiff_archives_found OFF)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND PKG_CONFIG_FOUND)
  pkg_check_modules(KAVRO_TIFF_PC QUIET libtiff-4)
  if(KAVRO_TIFF_PC_FOUND)
    set(kavro_tiff_archives_found ON)
    set(kavro_tiff_names ${KAVRO_TIFF_PC_STATIC_LIBRARIES})
    # Static archives resolve left to right: keep the last mention of a repeated library.
    list(REVERSE kavro_tiff_names)
    list(REMOVE_DUPLICATES kavro_tiff_names)
    list(REVERSE kavro_tiff_names)
    foreach(name IN LISTS kavro_tiff_names)
      if(name MATCHES "^(m|c|dl|rt|pthread)$")
        continue() # parts of the C library, linked as shared objects
      endif()
      find_library(KAVRO_ARCHIVE_${name} NAMES lib${name}.a
                   HINTS ${KAVRO_TIFF_PC_STATIC_LIBRARY_DIRS} NO_CACHE)
      if(NOT KAVRO_ARCHIVE_${name})
        set(kavro_tiff_archives_found OFF)
        break()
      endif()
      list(APPEND kavro_tiff_archives "${KAVRO_ARCHIVE_${name}}")
    endforeach()
  endif()
endif()

if(KAVRO_SANITIZE OR KAVRO_TSAN OR CMAKE_CROSSCOMPILING)
  set(kavro_tiff_archives_found OFF) # the archives found may not be the target's
endif()
if(kavro_tiff_archives_found)
  set(CMAKE_REQUIRED_LINK_OPTIONS -static)
  check_cxx_source_compiles("int main() { return 0; }" KAVRO_CAN_LINK_STATIC)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  if(NOT KAVRO_CAN_LINK_STATIC)
    set(kavro_tiff_archives_found OFF)
  endif()
endif()

option(KAVRO_STATIC_TIFF "Link kavro2tiff statically, libtiff and its codec libraries included"
       ${kavro_tiff_archives_found})

add_library(kavro_tiff INTERFACE)
if(KAVRO_STATIC_TIFF)
  if(KAVRO_SANITIZE OR KAVRO_TSAN)
    message(FATAL_ERROR "KAVRO_STATIC_TIFF cannot be combined with KAVRO_SANITIZE: the "
                        "sanitizer runtimes need the shared build")
  endif()
  if(NOT kavro_tiff_archives_found)
    message(FATAL_ERROR "KAVRO_STATIC_TIFF: the static libtiff archives were not all found "
                        "(pkg-config --static --libs libtiff-4); configure with "
                        "-DKAVRO_STATIC_TIFF=OFF for the shared build")
  endif()
  find_package(Threads REQUIRED)
  target_include_directories(kavro_tiff INTERFACE ${TIFF_INCLUDE_DIRS})
  target_link_libraries(kavro_tiff INTERFACE ${kavro_tiff_archives} m Threads::Threads)
  message(STATUS "kavro2tiff: libtiff linked statically")
else()
  target_link_libraries(kavro_tiff INTERFACE TIFF::TIFF)
  message(STATUS "kavro2tiff: libtiff linked as a shared library")
endif()
