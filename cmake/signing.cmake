# Authenticode signing of what the Windows build ships, with the organisation's own certificate;
# no key or certificate is ever part of the build. In this order: each program the MSI carries
# (ardentis.exe, ardentis-cli.exe; not Microsoft's WebView2Loader.dll, which carries Microsoft's
# signature) as it is staged, before the MSI is packed; the MSI after its last edit, since any
# edit after signing breaks the signature; the Intune scripts as they are written. Debian's
# osslsigncode signs (tools/sign.py).
#
#   -DARDENTIS_SIGNING_CERT=org.pfx           a PFX file
#   -DARDENTIS_SIGNING_PKCS11_MODULE=MODULE   a key held in hardware: the token's PKCS#11 module,
#   -DARDENTIS_SIGNING_KEY=pkcs11:...         the key's PKCS#11 URI, and in ARDENTIS_SIGNING_CERT
#                                             the certificate (a PEM or DER file, or its URI)
#   -DARDENTIS_TIMESTAMP_URL=URL              an RFC 3161 timestamp server (optional)
#   -DARDENTIS_SIGN=ON                        signing required: configuring fails without one
#
# The PFX's password or the token's PIN is read at build time from the environment variable
# ARDENTIS_SIGNING_PASSWORD alone: never from the cache, a command line or a file.

# Sets OUT to the custom-command step that signs FILES in place; empty when the build does not
# sign. Steps that use it also depend on ${ARDENTIS_SIGN_DEPENDS}.
function(ardentis_sign_commands out)
    if(ARDENTIS_SIGNING)
        set(${out} COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/tools/sign.py
                   ${ARDENTIS_SIGN_OPTIONS} -- ${ARGN} PARENT_SCOPE)
    else()
        set(${out} "" PARENT_SCOPE)
    endif()
endfunction()

set(ARDENTIS_SIGNING OFF)
set(ARDENTIS_SIGN_DEPENDS "")
if(NOT WIN32)
    return()
endif()

option(ARDENTIS_SIGN "Require signing: fail when no signing certificate is named" OFF)
set(ARDENTIS_SIGNING_CERT "" CACHE STRING
    "Signing certificate: a PFX file, or with ARDENTIS_SIGNING_PKCS11_MODULE the certificate of the hardware key (file or pkcs11: URI)")
set(ARDENTIS_SIGNING_PKCS11_MODULE "" CACHE FILEPATH "PKCS#11 module of the token holding the signing key")
set(ARDENTIS_SIGNING_KEY "" CACHE STRING "PKCS#11 URI of the signing key on the token")
set(ARDENTIS_TIMESTAMP_URL "" CACHE STRING "RFC 3161 timestamp server (optional)")

if(DEFINED CACHE{ARDENTIS_SIGNING_PASSWORD} OR DEFINED ARDENTIS_SIGNING_PASSWORD)
    unset(ARDENTIS_SIGNING_PASSWORD CACHE)
    message(FATAL_ERROR "ARDENTIS_SIGNING_PASSWORD was given to CMake and has been removed from "
                        "its cache: the signing password is read from the environment variable "
                        "of that name at build time, never kept in the build tree")
endif()

set(options "")
set(what "")
if(ARDENTIS_SIGNING_PKCS11_MODULE)
    if(NOT EXISTS ${ARDENTIS_SIGNING_PKCS11_MODULE})
        message(FATAL_ERROR "ARDENTIS_SIGNING_PKCS11_MODULE: ${ARDENTIS_SIGNING_PKCS11_MODULE} does not exist")
    endif()
    if(NOT ARDENTIS_SIGNING_KEY OR NOT ARDENTIS_SIGNING_CERT)
        message(FATAL_ERROR "A key in hardware needs ARDENTIS_SIGNING_KEY (its pkcs11: URI) and "
                            "ARDENTIS_SIGNING_CERT (its certificate: a file or a pkcs11: URI)")
    endif()
    if(NOT ARDENTIS_SIGNING_CERT MATCHES "^pkcs11:" AND NOT EXISTS ${ARDENTIS_SIGNING_CERT})
        message(FATAL_ERROR "ARDENTIS_SIGNING_CERT: ${ARDENTIS_SIGNING_CERT} does not exist")
    endif()
    list(APPEND options --pkcs11-module ${ARDENTIS_SIGNING_PKCS11_MODULE}
                        --key ${ARDENTIS_SIGNING_KEY} --cert ${ARDENTIS_SIGNING_CERT})
    set(what "the key ${ARDENTIS_SIGNING_KEY} through ${ARDENTIS_SIGNING_PKCS11_MODULE}")
elseif(ARDENTIS_SIGNING_CERT)
    if(NOT EXISTS ${ARDENTIS_SIGNING_CERT} OR IS_DIRECTORY ${ARDENTIS_SIGNING_CERT})
        message(FATAL_ERROR "ARDENTIS_SIGNING_CERT: ${ARDENTIS_SIGNING_CERT} does not exist; "
                            "nothing would be signed")
    endif()
    list(APPEND options --pkcs12 ${ARDENTIS_SIGNING_CERT})
    set(what "${ARDENTIS_SIGNING_CERT}")
    list(APPEND ARDENTIS_SIGN_DEPENDS ${ARDENTIS_SIGNING_CERT})
elseif(ARDENTIS_SIGN)
    message(FATAL_ERROR "ARDENTIS_SIGN is on but no signing certificate is named: set "
                        "-DARDENTIS_SIGNING_CERT=FILE.pfx (password in the environment variable "
                        "ARDENTIS_SIGNING_PASSWORD), or ARDENTIS_SIGNING_PKCS11_MODULE, "
                        "ARDENTIS_SIGNING_KEY and ARDENTIS_SIGNING_CERT for a key in hardware")
else()
    message(STATUS "Signing: off (no ARDENTIS_SIGNING_CERT): the programs, the MSI and the "
                   "Intune scripts are not signed")
    return()
endif()

# PowerShell scripts are signed from osslsigncode 2.8 on; Debian 12's own package is 2.5, its
# backports have 2.9 (tools/setup.sh takes that one when needed).
find_program(ARDENTIS_OSSLSIGNCODE osslsigncode)
if(NOT ARDENTIS_OSSLSIGNCODE)
    message(FATAL_ERROR "Signing needs osslsigncode (Debian's osslsigncode; tools/setup.sh installs it)")
endif()
execute_process(COMMAND ${ARDENTIS_OSSLSIGNCODE} --version OUTPUT_VARIABLE version_text
                ERROR_VARIABLE version_text)
string(REGEX MATCH "osslsigncode ([0-9]+\\.[0-9]+)" _ "${version_text}")
if(NOT CMAKE_MATCH_1 OR CMAKE_MATCH_1 VERSION_LESS 2.8)
    message(FATAL_ERROR "${ARDENTIS_OSSLSIGNCODE} (version '${CMAKE_MATCH_1}') cannot sign "
                        "PowerShell scripts, which the Intune pair must be: osslsigncode 2.8 or "
                        "later is needed (Debian 12: the package from bookworm-backports, which "
                        "tools/setup.sh installs)")
endif()
if(ARDENTIS_TIMESTAMP_URL)
    list(APPEND options --timestamp ${ARDENTIS_TIMESTAMP_URL})
endif()
set(ARDENTIS_SIGN_OPTIONS --osslsigncode ${ARDENTIS_OSSLSIGNCODE} --description
                          ${PROJECT_DESCRIPTION} ${options})
list(APPEND ARDENTIS_SIGN_DEPENDS ${PROJECT_SOURCE_DIR}/tools/sign.py)
set(ARDENTIS_SIGNING ON)
message(STATUS "Signing: with ${what} (osslsigncode ${CMAKE_MATCH_1})")
