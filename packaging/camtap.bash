# SPDX-License-Identifier: MIT
# bash completion for camtap and camtap-record.
#
# The options are read from the program's own --help (for camtap --help-all, which adds
# GStreamer's), once per program path, so an option the program gains is offered
# without a change here.

declare -gA _camtap_options_of=() _camtap_values_of=()

_camtap_options() {
  local program=$1 help=--help
  [[ ${program##*/} == camtap ]] && help=--help-all
  if [[ -z ${_camtap_options_of[$program]-} ]]; then
    # An option is a word that starts with - or -- and a letter (or "-?"), not inside
    # another word; "--name=VALUE" gives "--name". "--gst-NAME" stands for GStreamer's
    # own, which camtap's --help-all lists by name.
    _camtap_options_of[$program]=$(LC_ALL=C "$program" "$help" 2>/dev/null |
      grep -oE '(^|[[:space:],[(])--?([[:alpha:]][[:alnum:]_-]*|\?)' |
      sed -E 's/^[[:space:],[(]//' | grep -vE '^--gst-[A-Z]+$' | sort -u)
  fi
  printf '%s\n' "${_camtap_options_of[$program]}"
}

# The options that take a value, with the value's name, one "OPTION VALUE" a line, from
# the rows of the program's help ("-w, --width=WIDTH", "-t, --duration TIME"): each of
# an option's names takes it.
_camtap_values() {
  local program=$1 help=--help
  [[ ${program##*/} == camtap ]] && help=--help-all
  if [[ -z ${_camtap_values_of[$program]-} ]]; then
    _camtap_values_of[$program]=$(LC_ALL=C "$program" "$help" 2>/dev/null | awk '
      match($0, /^[[:space:]]+(-[[:alnum:]?], )?--[[:alnum:]_-]+[= ][[:alnum:]]/) {
        names = substr($0, 1, RLENGTH - 2); value = substr($0, RLENGTH); sub(/[[:space:]].*$/, "", value)
        sub(/^[[:space:]]+/, "", names); n = split(names, name, /, /)
        for (i = 1; i <= n; i++) print name[i], value
      }')
  fi
  printf '%s\n' "${_camtap_values_of[$program]}"
}

# The PipeWire cameras (Video/Source nodes) by node.name, as -i pipewire:NAME takes them;
# nothing when there is no pw-cli or no daemon answers within a second.
_camtap_pipewire_cameras() {
  command -v pw-cli >/dev/null || return 0
  timeout 1 pw-cli ls Node 2>/dev/null | awk '
    function flush() { if (class == "Video/Source" && name != "") print name; name = class = "" }
    /^[[:space:]]*id [0-9]+,/ { flush() }
    /node\.name = "/ { name = $0; sub(/^[^"]*"/, "", name); sub(/".*$/, "", name) }
    /media\.class = "/ { class = $0; sub(/^[^"]*"/, "", class); sub(/".*$/, "", class) }
    END { flush() }'
}

_camtap() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  COMPREPLY=()
  # bash splits "-i pipewire:NAME" at the colon into "pipewire", ":" and "NAME"; the
  # word it replaces is what follows the colon.
  local at=$COMP_CWORD
  [[ $cur == : ]] && cur= && at=$((at + 1))
  if ((at >= 3)) && [[ ${COMP_WORDS[at - 1]} == : && ${COMP_WORDS[at - 2]} == pipewire ]] &&
    [[ ${COMP_WORDS[at - 3]} == -i || ${COMP_WORDS[at - 3]} == --input_device ]]; then
    COMPREPLY=($(compgen -W "$(_camtap_pipewire_cameras)" -- "$cur"))
    return
  fi
  case $prev in
    -i | --input_device)
      # The V4L2 cameras first, then PipeWire's (pipewire: alone is its default
      # camera), then any path (a /dev/v4l/by-id/ link, say).
      local devices
      devices=$(compgen -G '/dev/video*')
      COMPREPLY=($(compgen -W "$devices pipewire:" -- "$cur") $(compgen -f -- "$cur"))
      return
      ;;
    -o | --output_file)
      COMPREPLY=($(compgen -f -- "$cur"))
      return
      ;;
  esac
  # Any other option that takes a value: the values its help lists ("h264|vp8"), in
  # lower case, and nothing where it names a number or a name.
  local value
  value=$(_camtap_values "${COMP_WORDS[0]}" | awk -v option="$prev" '$1 == option { print $2; exit }')
  if [[ -n $value ]]; then
    [[ $value == *'|'* ]] && COMPREPLY=($(compgen -W "$(tr '|' '\n' <<<"$value" | grep -v '[[:upper:]]')" -- "$cur"))
    return
  fi
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$(_camtap_options "${COMP_WORDS[0]}")" -- "$cur"))
  elif [[ ${COMP_WORDS[0]##*/} == camtap-record ]]; then
    COMPREPLY=($(compgen -f -- "$cur"))  # the file to record into
  fi
}
complete -o filenames -F _camtap camtap camtap-record
