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

# Digest of the demo Node.js archive built reproducibly for the local demo
# service. No demo archive exists yet, so these match nothing.
set(VELMORA_NODE_SHA256_X64   "0000000000000000000000000000000000000000000000000000000000000000")
set(VELMORA_NODE_SHA256_ARM64 "0000000000000000000000000000000000000000000000000000000000000000")
