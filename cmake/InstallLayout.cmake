# Where an install puts each product, and the public headers and targets as
# a host sees them once installed. Included after hostkernel/ and filter/,
# before cinhost/, which takes the module's folder relative to its own.
include(GNUInstallDirs)

# The module is loaded by path, never linked: on Linux it has a folder of its
# own under the library folder; on Windows it sits beside the programs, where
# the loader finds hostkernel.dll too.
if(WIN32)
  set(CIN_MODULE_INSTALL_DIR ${CMAKE_INSTALL_BINDIR})
else()
  set(CIN_MODULE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cinfilter)
endif()
set(CIN_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/cinfilter)
set(CIN_PKGCONFIG_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Paths from one installed folder to another, so that an installed tree
# still works when its prefix is moved.
function(cin_relative_path out from to)
  file(RELATIVE_PATH path ${CMAKE_INSTALL_PREFIX}/${from} ${CMAKE_INSTALL_PREFIX}/${to})
  string(REGEX REPLACE "/$" "" path "${path}")
  set(${out} "${path}" PARENT_SCOPE)
endfunction()
cin_relative_path(CIN_MODULE_DIR_FROM_BIN ${CMAKE_INSTALL_BINDIR} ${CIN_MODULE_INSTALL_DIR})
cin_relative_path(CIN_LIBDIR_FROM_BIN ${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_LIBDIR})
cin_relative_path(CIN_LIBDIR_FROM_MODULE ${CIN_MODULE_INSTALL_DIR} ${CMAKE_INSTALL_LIBDIR})

# The boundary headers of host/ and the stand-in kernel's own queries
# (hostkernel/HostKernel.h), copied to include/cinfilter/ in the build, so
# that code built here includes them as an installed host does.
set(CIN_PUBLIC_HEADERS host/FilterEntry.h host/HostCall.h host/HostRecords.h host/HostServices.h
                       hostkernel/HostKernel.h)
set(CIN_PUBLIC_HEADER_COPIES)
foreach(header ${CIN_PUBLIC_HEADERS})
  get_filename_component(name ${header} NAME)
  configure_file(${PROJECT_SOURCE_DIR}/${header} ${CMAKE_BINARY_DIR}/include/cinfilter/${name} COPYONLY)
  list(APPEND CIN_PUBLIC_HEADER_COPIES ${CMAKE_BINARY_DIR}/include/cinfilter/${name})
endforeach()
add_library(cinfilter_headers INTERFACE)
target_include_directories(cinfilter_headers INTERFACE
  $<BUILD_INTERFACE:${CMAKE_BINARY_DIR}/include> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
set_target_properties(cinfilter_headers PROPERTIES EXPORT_NAME headers)
# Linking the kernel brings the headers that declare its services.
target_link_libraries(hostkernel INTERFACE cinfilter_headers)
set_target_properties(hostkernel PROPERTIES EXPORT_NAME hostkernel)

# The names find_package(cinfilter) gives, for code built here.
add_library(cinfilter::headers ALIAS cinfilter_headers)
add_library(cinfilter::hostkernel ALIAS hostkernel)
set(cinfilter_MODULE $<TARGET_FILE:cinfilter>)
