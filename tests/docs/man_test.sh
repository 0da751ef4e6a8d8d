#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Each manual page renders without a warning, has the sections a reader looks for, and
# names every option its program's --help prints: an option a program gains fails this
# until its page documents it.
# Usage: man_test.sh PROGRAM PAGE [PROGRAM PAGE]...
set -euo pipefail
# shellcheck source=help_options.sh
source "$(dirname "${BASH_SOURCE[0]}")/help_options.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
while (($# >= 2)); do
  program=$1 page=$2
  shift 2
  # Wide enough that no option is broken over two lines; UTF-8, as a reader sees it,
  # so an option that renders as anything but ASCII hyphens is not found.
  LC_ALL=C.UTF-8 MANWIDTH=1000 man --warnings -l "$page" >"$work/page" 2>"$work/warnings" ||
    { echo "$page: man failed"; status=1; }
  if [ -s "$work/warnings" ]; then
    echo "$page: warnings from man:"; cat "$work/warnings"; status=1
  fi
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" ENVIRONMENT FILES EXAMPLES; do
    grep -qx "$section" "$work/page" || { echo "$page: no $section section"; status=1; }
  done
  while read -r option; do
    grep -qP -- "(?<![\\w-])\\Q$option\\E(?![\\w-])" "$work/page" ||
      { echo "$page: $option (in $(basename "$program") --help) is not documented"; status=1; }
  done < <(help_options "$program")
done
exit "$status"
