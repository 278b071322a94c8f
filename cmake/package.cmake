# Debian packages, one per install component (cmake/install.cmake), written by
# `cpack -G DEB` in a build configured with CMAKE_INSTALL_PREFIX=/usr
# (scripts/package does all of it):
#   qzbp-tools_<version>_<arch>.deb, qzbp-sim_..., libvarlo-tcp0_..., libvarlo-tcp-dev_...
# Their run-time dependencies are computed by dpkg-shlibdeps.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qzbp)
set(CPACK_PACKAGE_VENDOR "the qzbp developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${QZBP_PACKAGE_MAINTAINER})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL tools sim lib dev)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${QZBP_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SOURCE qzbp)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${QZBP_DEBIAN_REVISION})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The library's shlibs file: packages built against it depend on
# libvarlo-tcp0 (>= this version).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${QZBP_PACKAGE_tools})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
# The program may load libcrypto.so.3 with dlopen, which dpkg-shlibdeps cannot see.
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libssl3")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
    "command-line manager of QZBP devices\n\
qzbpcmd discovers devices (UDP multicast, serial port, MQTT broker, BLE\n\
module, cloud platform) into a devices file, then manages one device per\n\
invocation over the QZBP protocol: login, firmware and keys, remote files,\n\
identity, configuration, diagnostics, application logs, restart and\n\
recovery, and the device's flow-graph engine.\n\
.\n\
The MQTT, BLE and cloud transports are modules loaded on first use.\n\
Includes bash and zsh completion and the manual page.")

set(CPACK_DEBIAN_SIM_PACKAGE_NAME ${QZBP_PACKAGE_sim})
set(CPACK_DEBIAN_SIM_PACKAGE_SECTION devel)
set(CPACK_COMPONENT_SIM_DESCRIPTION
    "simulated QZBP devices and CAN-to-Ethernet converters\n\
Programs for trying and testing qzbpcmd and Varlo_TCP without hardware.\n\
qzbps-sim plays QZBP devices over UDP multicast, a serial port, an MQTT\n\
broker or a fake cloud platform; qzbps-bluez is a fake BlueZ on a private\n\
D-Bus with simulated devices behind its BLE modules; varlo-conv-sim plays\n\
CAN-to-Ethernet converters.")

set(CPACK_DEBIAN_LIB_PACKAGE_NAME ${QZBP_PACKAGE_lib})
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
# The library directory's cache is refreshed through dpkg's ldconfig trigger
# (cpack adds maintainer scripts that also call ldconfig: a lintian warning).
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${QZBP_PACKAGING_DIR}/libvarlo-tcp0/triggers)
set(CPACK_COMPONENT_LIB_DESCRIPTION
    "CAN frames over TCP to CAN-to-Ethernet converters\n\
Varlo_TCP is a shared library exporting the VCI_ CAN-interface functions.\n\
It carries CAN frames over TCP to CAN-to-Ethernet converters, as a\n\
reconnecting client or as a server.\n\
.\n\
This package holds the shared library.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${QZBP_PACKAGE_dev})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${QZBP_PACKAGE_lib} (= ${QZBP_DEBIAN_VERSION})")
set(CPACK_COMPONENT_DEV_DESCRIPTION
    "CAN frames over TCP to CAN-to-Ethernet converters - development files\n\
Varlo_TCP is a shared library exporting the VCI_ CAN-interface functions.\n\
It carries CAN frames over TCP to CAN-to-Ethernet converters, as a\n\
reconnecting client or as a server.\n\
.\n\
This package holds the header Varlo_TCP.h, the pkg-config file varlo-tcp.pc\n\
and the CMake package Varlo_TCP (target Varlo_TCP::Varlo_TCP).")

include(CPack)
