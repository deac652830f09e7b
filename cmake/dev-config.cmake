# Deployment values of the dev build: the local demo service on loopback and
# the test key pair in tests/fixtures/keys (its private half is in the repo, so
# only this configuration may trust it).
set(VELMORA_WEB_SITE_URL      "http://127.0.0.1:38470")
set(VELMORA_PACKAGE_HOST_URL  "http://127.0.0.1:38470")
set(VELMORA_HOSTED_APP_BUILTIN_URL "http://127.0.0.1:38470/app")
set(VELMORA_NODE_DIST_BUILTIN_URL  "http://127.0.0.1:38470/dist")

set(VELMORA_SIGNING_TAG "velmora-release-v1")
set(VELMORA_RELEASE_KEY_ID_1 "d3e5a1c0f4b29e71")
set(VELMORA_RELEASE_KEY_1 "roKKQ+NvcGAR3AahqUKKmq1AL8VJgHstEMcc3Tutyj+Jkjq2To2F3m2sHLyx8XxWwH8Ujzy4T8Sh0WIo1N9tOQ==")
set(VELMORA_RELEASE_KEY_ID_2 "8b07c6d2e9f13a45")
set(VELMORA_RELEASE_KEY_2 "OhuR/KlvTfhmptJjgGwiKxh31AtJy/KtEXlB9EASVhmO3y091fWzQhhPB+5XQDZfcY2ebqk/i7MSxbTkNyDccg==")

# Digests of the demo Node.js archives that tools/make-demo-node builds
# reproducibly (text files only, so the bytes never depend on the machine).
# The setup tests rebuild both and check that they still match.
set(VELMORA_NODE_SHA256_X64   "ce15574f0610244c52ff6e7aba753f7c32336b13f55fe82c50e0d02c45051d23")
set(VELMORA_NODE_SHA256_ARM64 "e15510945bb9e1cc68ec0a6a9c6755ebc2ef2dc0dd40c0a139e43ad2ab8f7fef")
