# Deployment values of the published build. Only public halves live here: the
# private keys stay with the release signer, so nothing in this repository can
# sign a manifest that this build trusts.
set(VELMORA_WEB_SITE_URL      "https://velmora.app")
set(VELMORA_PACKAGE_HOST_URL  "https://downloads.velmora.app")
set(VELMORA_HOSTED_APP_BUILTIN_URL "https://app.velmora.app")
set(VELMORA_NODE_DIST_BUILTIN_URL  "https://nodejs.org/dist")

set(VELMORA_SIGNING_TAG "velmora-release-v1")
set(VELMORA_RELEASE_KEY_ID_1 "477ce86164cc3602")
set(VELMORA_RELEASE_KEY_1 "JnkwNd+GpO/DFSaXLCDgbi8YhuJxkUo5b+J4TQqhuOaMi2O7490zCus2hypgBCIFHN7vIwMqbWseIyHNZA+kVQ==")
set(VELMORA_RELEASE_KEY_ID_2 "7040f39086054815")
set(VELMORA_RELEASE_KEY_2 "EEN2iH2UK32EvA0dRcXTUTibi7ru5K1I0kQVwcuC6oFXndKB86McGfYogNOU+pHObBLvLUY0ANjcsncaiuWdDA==")

# SHA-256 of the official node-v26.13.1-linux-{x64,arm64}.tar.xz. The release
# engineer fills these from the distribution's signed SHASUMS256.txt; until then
# they match nothing, so a release build refuses every Node.js download rather
# than trusting an unchecked one.
set(VELMORA_NODE_SHA256_X64   "0000000000000000000000000000000000000000000000000000000000000000")
set(VELMORA_NODE_SHA256_ARM64 "0000000000000000000000000000000000000000000000000000000000000000")
