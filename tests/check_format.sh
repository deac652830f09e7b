#!/usr/bin/env bash
# Fails, naming the file and line, when a C++ file differs from .clang-format.
# The tree was formatted once with Debian 12's clang-format 14; run
# `git clang-format` (or `clang-format -i FILE`) on what you change.
set -euo pipefail
cd "$(dirname "$0")/.."
find src tests bench -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.hpp' -o -name '*.inc' -o -name '*.ipp' \) -print0 |
  xargs -0 clang-format --dry-run -Werror
