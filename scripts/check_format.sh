#!/usr/bin/env bash
# Checks the C++ sources against .clang-format with clang-format-14 and lists
# the files whose layout differs; exits non-zero when there is one. Only files
# under version control are read, so build trees and installed packages
# (node_modules) never count; generated protobuf code lives in the build trees.
# The layering checkers' fixtures are test data: their expected reports follow
# the order their includes are written in.
# Changes nothing: `clang-format-14 -i <file>` fixes a listed file.
set -euo pipefail
cd "$(dirname "$0")/.."

format=${CLANG_FORMAT:-clang-format-14}
command -v "$format" >/dev/null || { echo "check_format: $format is not installed (scripts/setup.sh installs it)" >&2; exit 2; }

mapfile -t files < <(git ls-files -- common src vl-api tests bench fuzz | grep -E '\.(cpp|cc|h|hpp)$' | grep -vE '\.pb\.(h|cc)$' | grep -vE '^tests/layering/(fixture|co_await_fixture)/')
export format
mapfile -t differ < <(printf '%s\0' "${files[@]}" |
  xargs -0 -n 16 -P "$(nproc)" sh -c 'for f; do "$format" --style=file --dry-run --Werror "$f" >/dev/null 2>&1 || echo "$f"; done' sh |
  sort)
if ((${#differ[@]})); then
  printf '%s\n' "${differ[@]}"
  echo "check_format: ${#differ[@]} of ${#files[@]} files differ from .clang-format" >&2
  exit 1
fi
echo "check_format: ${#files[@]} files match .clang-format"
