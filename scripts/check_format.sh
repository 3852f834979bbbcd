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
# One clang-format run checks many files: starting the program costs far more
# than checking a file. Each file that differs is named in its report lines.
report=$(mktemp)
trap 'rm -f "$report"' EXIT
status=0
printf '%s\0' "${files[@]}" |
  xargs -0 -n 64 -P "$(nproc)" "$format" --style=file --dry-run --Werror 2>"$report" >/dev/null || status=$?
mapfile -t differ < <(sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' "$report" | sort -u)
if ((status != 0 && ${#differ[@]} == 0)); then
  cat "$report" >&2
  echo "check_format: $format failed without naming a file" >&2
  exit 2
fi
if ((${#differ[@]})); then
  printf '%s\n' "${differ[@]}"
  echo "check_format: ${#differ[@]} of ${#files[@]} files differ from .clang-format" >&2
  exit 1
fi
echo "check_format: ${#files[@]} files match .clang-format"
