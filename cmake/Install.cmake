# What `cmake --install` puts into a prefix (and the Debian packages of
# debian/ split): the boundary headers and the kernel's own, the kernel
# library, the module, cinhost, a CMake package and a pkg-config file for
# hosts, the man page, the README and the licence. Nothing of the tests,
# tools, fuzzers or benchmarks.
include(CMakePackageConfigHelpers)

install(FILES ${CIN_PUBLIC_HEADER_COPIES} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/cinfilter)

# The kernel: libhostkernel.so.X.Y.Z with its SONAME link and the link for
# linking; on Windows hostkernel.dll beside the programs and its import
# library.
install(TARGETS hostkernel cinfilter_headers EXPORT cinfilterTargets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})

# The module, unversioned, for hosts that load it by path; once installed it
# finds the kernel in the library folder above its own.
if(WIN32)
  # The DLL alone: hosts never link the module, so no import library.
  install(PROGRAMS $<TARGET_FILE:cinfilter> DESTINATION ${CIN_MODULE_INSTALL_DIR})
else()
  set_target_properties(cinfilter PROPERTIES INSTALL_RPATH "$ORIGIN/${CIN_LIBDIR_FROM_MODULE}")
  install(TARGETS cinfilter LIBRARY DESTINATION ${CIN_MODULE_INSTALL_DIR})
endif()

install(TARGETS cinhost RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
configure_file(${PROJECT_SOURCE_DIR}/doc/generated/cinhost.1.in ${CMAKE_BINARY_DIR}/doc/cinhost.1 @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/doc/cinhost.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# The bash completion, where bash-completion loads it on demand.
if(NOT WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/doc/generated/cinhost.bash-completion
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME cinhost)
endif()
# The documents of the installed programs' readers (the README and the
# build documents serve a checkout, and stay there).
install(FILES ${PROJECT_SOURCE_DIR}/doc/guide.md ${PROJECT_SOURCE_DIR}/doc/faq.md ${PROJECT_SOURCE_DIR}/doc/json.md
              ${PROJECT_SOURCE_DIR}/doc/host-writers.md ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})

# find_package(cinfilter CONFIG): cinfilter::headers, cinfilter::hostkernel,
# cinfilter_MODULE, and the version: any release answers a request for an
# earlier one while the kernel's ABI is libhostkernel.so.1 (2.0.0 changed
# cinhost's defaults, not the headers or the kernel).
get_target_property(CIN_MODULE_PREFIX cinfilter PREFIX)
set(CIN_MODULE_INSTALL_PATH ${CIN_MODULE_INSTALL_DIR}/${CIN_MODULE_PREFIX}cinfilter${CMAKE_SHARED_LIBRARY_SUFFIX})
install(EXPORT cinfilterTargets NAMESPACE cinfilter:: DESTINATION ${CIN_CMAKE_INSTALL_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/cinfilterConfig.cmake.in
  ${CMAKE_BINARY_DIR}/cmake/cinfilterConfig.cmake INSTALL_DESTINATION ${CIN_CMAKE_INSTALL_DIR}
  PATH_VARS CIN_MODULE_INSTALL_PATH)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/cmake/cinfilterConfigVersion.cmake
  COMPATIBILITY AnyNewerVersion)
install(FILES ${CMAKE_BINARY_DIR}/cmake/cinfilterConfig.cmake ${CMAKE_BINARY_DIR}/cmake/cinfilterConfigVersion.cmake
        DESTINATION ${CIN_CMAKE_INSTALL_DIR})

# pkg-config: cflags for the headers, libs for the kernel, the variable
# module. Written at install time, when the prefix is known (--prefix, or
# /usr for the Debian packages).
set(CIN_PC_STAGE ${CMAKE_BINARY_DIR}/cmake/install/cinfilter.pc)
install(CODE "
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  set(CMAKE_INSTALL_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(CMAKE_INSTALL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(CIN_MODULE_INSTALL_PATH \"${CIN_MODULE_INSTALL_PATH}\")
  get_filename_component(CIN_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\" ABSOLUTE)
  configure_file(\"${CMAKE_CURRENT_LIST_DIR}/cinfilter.pc.in\" \"${CIN_PC_STAGE}\" @ONLY)")
install(FILES ${CIN_PC_STAGE} DESTINATION ${CIN_PKGCONFIG_INSTALL_DIR})
