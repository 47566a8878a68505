# Values that differ between a development build and a release build. They are cache variables so a
# release build sets them on the command line; code reads them from <quarn/base/build_settings.h>.
set(QUARN_BUNDLE_ID "com.quarnhaven.app" CACHE STRING "Bundle identifier of the application")
set(QUARN_FIREFOX_EXTENSION_ID "vault@quarnhaven.com" CACHE STRING
  "Identifier (e-mail form) of the suite's Firefox extension")
set(QUARN_CHROME_EXTENSION_ID "ogmebkdpanfhcjliogmebkdpanfhcjli" CACHE STRING
  "32-letter identifier of the suite's extension for Chromium-family browsers")
set(QUARN_TEAM_PREFIX "Q2X7LM4RTB" CACHE STRING "Ten-character signing team prefix of the shared keychain group")
set(QUARN_UPDATE_HOST "updates.quarnhaven.invalid" CACHE STRING "Host of the update endpoint")
set(QUARN_VIDEO_EMBED_ORIGIN "https://video-embed.quarnhaven.invalid" CACHE STRING
  "Privacy-enhanced embed origin of the video service allowed in frame-src")
# Development key pair made with minisign for local builds; release builds pass their own public key.
set(QUARN_UPDATER_PUBKEY
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgN0FEMjBERTI1MDU0NUI5MgpSV1NTVzFSUTRnM1NlcFlKYXRFaUYvOEM0VjRYSXZvWHNkWXV4Y2ZCT0ZlQ2JtQlloUlRkQzhnRQo="
  CACHE STRING "Base64 of the minisign public key file that signs updates")
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.h.in
  ${PROJECT_BINARY_DIR}/generated/quarn/base/build_settings.h @ONLY)
