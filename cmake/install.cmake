# `cmake --install` rules, one component per Debian package (cmake/package.cmake):
#   tools  qzbp-tools      qzbpcmd, its transport modules, completions, qzbpcmd(1)
#   sim    qzbp-sim        qzbps-sim, qzbps-bluez, varlo-conv-sim and their pages
#   lib    libvarlo-tcp0   libVarlo_TCP.so.0
#   dev    libvarlo-tcp-dev  Varlo_TCP.h, libVarlo_TCP.so, varlo-tcp.pc, the CMake package
# Every component also carries its package's copyright and changelog under
# share/doc/<package>/, and the manual pages are installed gzipped.
include(CMakePackageConfigHelpers)

set(QZBP_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)
set(QZBP_PACKAGE_tools qzbp-tools)
set(QZBP_PACKAGE_sim qzbp-sim)
set(QZBP_PACKAGE_lib libvarlo-tcp0)
set(QZBP_PACKAGE_dev libvarlo-tcp-dev)
# The Debian revision of the packages (their version is PROJECT_VERSION-this).
set(QZBP_DEBIAN_REVISION 1 CACHE STRING "Debian revision of the packages built by cpack")
set(QZBP_DEBIAN_VERSION ${PROJECT_VERSION}-${QZBP_DEBIAN_REVISION})
set(QZBP_PACKAGE_MAINTAINER "qzbp developers <qzbp-dev@example.org>"
    CACHE STRING "Maintainer of the Debian packages (name <address>)")

# Build-time copies for the packages: gzipped (-n: no name or time stamp, so
# the same input gives the same bytes) manual pages and changelog.
set(qzbp_dist_dir ${CMAKE_BINARY_DIR}/dist)
set(qzbp_dist_outputs "")
function(qzbp_gzip_copy source name)
  set(out ${qzbp_dist_dir}/${name}.gz)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${qzbp_dist_dir}
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${qzbp_dist_dir}/${name}
    COMMAND gzip -9nf ${qzbp_dist_dir}/${name}
    DEPENDS ${source}
    COMMENT "Compressing ${name} for installation" VERBATIM)
  set(qzbp_dist_outputs ${qzbp_dist_outputs} ${out} PARENT_SCOPE)
endfunction()

configure_file(${QZBP_PACKAGING_DIR}/changelog.in ${CMAKE_BINARY_DIR}/changelog.Debian @ONLY)
qzbp_gzip_copy(${CMAKE_BINARY_DIR}/changelog.Debian changelog.Debian)

# Copyright and changelog of one package.
function(qzbp_install_package_docs component)
  set(doc ${CMAKE_INSTALL_DATAROOTDIR}/doc/${QZBP_PACKAGE_${component}})
  install(FILES ${QZBP_PACKAGING_DIR}/copyright ${qzbp_dist_dir}/changelog.Debian.gz
          DESTINATION ${doc} COMPONENT ${component})
endfunction()

# qzbp-tools ----------------------------------------------------------------
if(TARGET qzbpcmd)
  install(TARGETS qzbpcmd RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  # Where the program looks for them (QZBP_MODULE_RELDIR, src/CMakeLists.txt).
  install(TARGETS ${QZBP_MODULES} LIBRARY DESTINATION ${QZBP_MODULE_INSTALL_DIR} COMPONENT tools)
  qzbp_install_package_docs(tools)
endif()
if(TARGET qzbp-docs)
  install(FILES ${QZBP_BASH_COMPLETION} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions
          COMPONENT tools)
  install(FILES ${QZBP_ZSH_COMPLETION} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/zsh/vendor-completions
          COMPONENT tools)
  qzbp_gzip_copy(${QZBP_MAN1_DIR}/qzbpcmd.1 qzbpcmd.1)
  install(FILES ${qzbp_dist_dir}/qzbpcmd.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
  foreach(program qzbps-sim qzbps-bluez varlo-conv-sim)
    if(TARGET ${program})
      qzbp_gzip_copy(${QZBP_MAN1_DIR}/${program}.1 ${program}.1)
      install(FILES ${qzbp_dist_dir}/${program}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT sim)
    endif()
  endforeach()
endif()

# qzbp-sim ------------------------------------------------------------------
set(qzbp_simulators "")
foreach(program qzbps-sim qzbps-bluez varlo-conv-sim)
  if(TARGET ${program})
    list(APPEND qzbp_simulators ${program})
  endif()
endforeach()
if(qzbp_simulators)
  install(TARGETS ${qzbp_simulators} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT sim)
  qzbp_install_package_docs(sim)
endif()

# libvarlo-tcp0 and libvarlo-tcp-dev -----------------------------------------
# pkg-config: `pkg-config --cflags --libs varlo-tcp`; CMake:
# find_package(Varlo_TCP) and the target Varlo_TCP::Varlo_TCP.
if(TARGET Varlo_TCP)
  set(varlo_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Varlo_TCP)
  install(TARGETS Varlo_TCP EXPORT Varlo_TCPTargets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib NAMELINK_COMPONENT dev
          PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
  configure_file(${QZBP_PACKAGING_DIR}/varlo-tcp.pc.in ${qzbp_dist_dir}/varlo-tcp.pc @ONLY)
  install(FILES ${qzbp_dist_dir}/varlo-tcp.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
  install(EXPORT Varlo_TCPTargets NAMESPACE Varlo_TCP:: DESTINATION ${varlo_cmake_dir} COMPONENT dev)
  configure_package_config_file(${QZBP_PACKAGING_DIR}/Varlo_TCPConfig.cmake.in
                                ${qzbp_dist_dir}/Varlo_TCPConfig.cmake INSTALL_DESTINATION ${varlo_cmake_dir})
  # Same major version: the soname's number (libVarlo_TCP.so.0).
  write_basic_package_version_file(${qzbp_dist_dir}/Varlo_TCPConfigVersion.cmake
                                   VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${qzbp_dist_dir}/Varlo_TCPConfig.cmake ${qzbp_dist_dir}/Varlo_TCPConfigVersion.cmake
          DESTINATION ${varlo_cmake_dir} COMPONENT dev)
  qzbp_install_package_docs(lib)
  qzbp_install_package_docs(dev)
endif()

add_custom_target(qzbp-dist ALL DEPENDS ${qzbp_dist_outputs})

include(${CMAKE_CURRENT_LIST_DIR}/package.cmake)
