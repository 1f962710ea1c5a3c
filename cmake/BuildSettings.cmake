# Values compiled into the program. Each is a cache variable so a test build
# can change one (the update key) without touching the sources.
set(TESSALINE_VERSION "0.3.2" CACHE STRING "program version")
set(TESSALINE_DEFAULT_TEAM "" CACHE STRING "default Zero Trust team name (empty: -team is required)")
set(TESSALINE_DEFAULT_TARGET "" CACHE STRING "default private address of the browser daemon (empty: -target is required)")
set(TESSALINE_ACCESS_DOMAIN_SUFFIX ".cloudflareaccess.com" CACHE STRING "Zero Trust access domain, with a leading dot")
set(TESSALINE_REGISTRATION_HOST "api.cloudflareclient.com" CACHE STRING "host of the device registration API")
set(TESSALINE_DEFAULT_H2_ENDPOINT_V4 "162.159.198.2" CACHE STRING "IPv4 address of the HTTP/2 MASQUE endpoint")
set(TESSALINE_ENDPOINT_HELP_LINK "https://developers.cloudflare.com/cloudflare-one/connections/connect-devices/warp/deployment/firewall/" CACHE STRING "help page on HTTP/2 endpoints")
set(TESSALINE_MASQUE_SERVER_NAME "consumer-masque.cloudflareclient.com" CACHE STRING "TLS server name of the MASQUE service")
set(TESSALINE_CONNECT_URI "https://cloudflareaccess.com" CACHE STRING "CONNECT-IP resource")
set(TESSALINE_MANIFEST_URL "" CACHE STRING "https URL of tessaline.json (empty: no update channel)")
set(TESSALINE_UPDATE_PUBLIC_KEY "" CACHE STRING "Ed25519 release key, base64 (empty: no update channel)")
