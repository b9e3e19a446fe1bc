# What users and operators get (scripts/package.sh makes all of it):
#   - for Linux, two Debian packages made by `cpack -G DEB`: clicker, the client
#     built for PAIRING_SERVICE_URL, and clicker-service, the service with its
#     systemd unit;
#   - for Windows, a zip of clicker.exe and a read-me in Chinese
#     (cmake/windows-zip.cmake).
set(CLICKER_VERSION 1.0.0)
set(CLICKER_PACKAGE_CONTACT "clicker developers <clicker@example.org>" CACHE STRING
    "Maintainer of the Debian packages: name <address>")
set(packaging_dir ${PROJECT_SOURCE_DIR}/packaging)

if(WIN32)
  if(BUILD_TESTING)
    # The zip made from the clicker.exe of this build, unpacked and checked.
    add_test(NAME windows_zip
      COMMAND ${CMAKE_COMMAND}
        -DEXE=$<TARGET_FILE:clicker> -DSTRIP=${CMAKE_STRIP} -DOBJDUMP=${CMAKE_OBJDUMP}
        -DPAIRING_SERVICE_URL=${PAIRING_SERVICE_URL}
        -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/windows_zip_test
        -P ${packaging_dir}/windows_zip_test.cmake)
  endif()
  return()
endif()

include(GNUInstallDirs)

# Debian wants every manual page and changelog compressed with gzip -9n.
function(clicker_gzip source output)
  set(target ${CMAKE_CURRENT_BINARY_DIR}/packaging/${output})
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/packaging)
  execute_process(COMMAND gzip -9nc ${source} OUTPUT_FILE ${target} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip ${source} failed")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
endfunction()
configure_file(${packaging_dir}/changelog.in ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog @ONLY)
clicker_gzip(${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog changelog.gz)
clicker_gzip(${packaging_dir}/clicker.1 clicker.1.gz)
clicker_gzip(${packaging_dir}/clicker-service.8 clicker-service.8.gz)
set(packaging_build ${CMAKE_CURRENT_BINARY_DIR}/packaging)

install(TARGETS clicker RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT client)
install(FILES ${packaging_build}/clicker.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT client)
install(FILES ${packaging_dir}/copyright ${packaging_build}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/clicker COMPONENT client)
set(CPACK_COMPONENTS_ALL client)
# Symbols bound at start, so that the relocations can be read-only.
target_link_options(clicker PRIVATE LINKER:-z,relro,-z,now)

if(TARGET clicker-service)
  install(TARGETS clicker-service RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT service)
  install(FILES ${packaging_build}/clicker-service.8.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT service)
  install(FILES ${packaging_dir}/copyright ${packaging_build}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/clicker-service COMPONENT service)
  # Debian 12 keeps packaged units under /lib.
  install(FILES ${packaging_dir}/clicker-service.service
          DESTINATION /lib/systemd/system COMPONENT service)
  install(FILES ${packaging_dir}/clicker-service.default
          DESTINATION /etc/default RENAME clicker-service COMPONENT service)
  list(APPEND CPACK_COMPONENTS_ALL service)
  target_link_options(clicker-service PRIVATE LINKER:-z,relro,-z,now)
endif()

set(CPACK_PACKAGE_NAME clicker)
set(CPACK_PACKAGE_VERSION ${CLICKER_VERSION})
set(CPACK_PACKAGE_VENDOR "the clicker developers")
set(CPACK_PACKAGE_CONTACT ${CLICKER_PACKAGE_CONTACT})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME clicker)
set(CPACK_DEBIAN_CLIENT_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_CLIENT_DESCRIPTION
"phone as the remote control of a slide presentation
clicker shows a QR code in the terminal; the phone that scans it becomes a
remote control whose taps reach the presentation program in front as
keystrokes (F5, Shift+F5, Esc, Right, Left).

This build talks to the pairing service at ${PAIRING_SERVICE_URL}.")

set(CPACK_DEBIAN_SERVICE_PACKAGE_NAME clicker-service)
set(CPACK_DEBIAN_SERVICE_PACKAGE_SECTION net)
set(CPACK_COMPONENT_SERVICE_DESCRIPTION
"pairing service of clicker, the phone slide remote
clicker-service issues pairing tokens to clicker, serves the phone page that
the clicker's QR code names, and relays the phone's commands to the
presenting PC.

It runs as a hardened systemd unit; its listen address is set in
/etc/default/clicker-service.")
set(CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_EXTRA
    ${packaging_dir}/deb/conffiles ${packaging_dir}/deb/postinst
    ${packaging_dir}/deb/prerm ${packaging_dir}/deb/postrm)

include(CPack)

# scripts/run.sh refuses a port in use and a bad port, before it builds.
if(BUILD_TESTING AND TARGET clicker-service)
  add_test(NAME run_script_refusals
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/run_test.sh $<TARGET_FILE:clicker-service>)
  set_tests_properties(run_script_refusals PROPERTIES TIMEOUT 120)
endif()

# The packages of this build, made, checked, installed and purged again (needs
# root; skipped without). A sanitizer build is not what users get.
if(BUILD_TESTING AND TARGET clicker-service AND NOT CLICKER_SANITIZE)
  add_test(NAME debian_packages
    COMMAND ${packaging_dir}/deb_test.sh ${CMAKE_BINARY_DIR} ${CMAKE_BINARY_DIR}/deb_test)
  set_tests_properties(debian_packages PROPERTIES
    SKIP_RETURN_CODE 77 TIMEOUT 300 RESOURCE_LOCK dpkg
    ENVIRONMENT CPACK=${CMAKE_CPACK_COMMAND})
endif()
