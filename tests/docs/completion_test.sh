#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The bash completion, as bash calls it: it offers every option the programs' --help
# prints, camtap's device paths after -i, and files where a file is asked for.
# Usage: completion_test.sh COMPLETION CAMTAP CAMTAP_RECORD
set -euo pipefail
completion=$1 camtap=$2 record=$3
# shellcheck source=help_options.sh
source "$(dirname "${BASH_SOURCE[0]}")/help_options.sh"
# shellcheck source=/dev/null
source "$completion"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0

# offered WORD...: what completing the last word offers, one a line.
offered() {
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  local spec function
  spec=$(complete -p "$(basename "$1")")  # the function the completion registered
  function=${spec#* -F }
  function=${function%% *}
  COMPREPLY=()
  "$function"
  printf '%s\n' "${COMPREPLY[@]}"
}

expect() {  # expect WHAT OFFERED EXPECTED: every line of EXPECTED is among OFFERED
  local missing
  missing=$(comm -13 <(sort -u <<<"$2") <(sort -u <<<"$3"))
  [ -z "$missing" ] || { echo "$1: not offered:" $missing; status=1; }
}

# Every option --help names, but a placeholder ("--gst-NAME=VALUE" stands for GStreamer's
# own), which is no option to offer.
for program in "$camtap" "$record"; do
  offers=$(offered "$program" -)
  expect "$(basename "$program") -" "$offers" "$(help_options "$program" | grep -vE '^--gst-[A-Z]+$')"
  ! grep -qE '^--gst-[A-Z]+$' <<<"$offers" || { echo "$(basename "$program") -: offers a placeholder"; status=1; }
done
# camtap's options the recorder passes on, by their long names too.
expect "camtap-record --" "$(offered "$record" --)" $'--output_file\n--verbose\n--debug\n--input_device'
expect "camtap --enable" "$(offered "$camtap" --enable)" $'--enableH264\n--enableNativeH264'

touch "$work/video7" "$work/clip.mp4"
expect "camtap -i PATH" "$(offered "$camtap" -i "$work/vi")" "$work/video7"
expect "camtap-record FILE" "$(offered "$record" -e "$work/cl")" "$work/clip.mp4"
# After an option that takes a number nothing is offered, least of all options.
[ -z "$(offered "$camtap" -w "")" ] || { echo "camtap -w: offers something"; status=1; }
[ -z "$(offered "$record" --gop "")" ] || { echo "camtap-record --gop: offers something"; status=1; }
# After an option whose help lists its values, those values.
for program in "$camtap" "$record"; do
  expect "$(basename "$program") --codec" "$(offered "$program" --codec "")" $'h264\nvp8\nvp9\nav1\ntheora'
  [ "$(offered "$program" --encoder "")" = auto ] || { echo "$(basename "$program") --encoder: not just auto"; status=1; }
done
exit "$status"
