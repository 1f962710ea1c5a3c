# Writes a build-settings TU for the self-update test builds: the shipped
# settings except the update channel (the test manifest URL and the public
# key that the freshly built program's keygen printed) and the version.
#   cmake -DTEMPLATE=... -DOUT=... -DPUBKEY_FILE=... -DVERSION=... -DMANIFEST_URL=... -P settings.cmake
file(READ ${PUBKEY_FILE} TESSALINE_UPDATE_PUBLIC_KEY)
string(STRIP "${TESSALINE_UPDATE_PUBLIC_KEY}" TESSALINE_UPDATE_PUBLIC_KEY)
set(TESSALINE_VERSION ${VERSION})
set(TESSALINE_MANIFEST_URL ${MANIFEST_URL})
configure_file(${TEMPLATE} ${OUT} @ONLY)
