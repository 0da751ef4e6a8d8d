# bash completion for camtap and camtap-record.
#
# The options are read from the program's own --help (for camtap --help-all, which adds
# GStreamer's), once per program path, so an option the program gains is offered
# without a change here.

declare -gA _camtap_options_of=()

_camtap_options() {
  local program=$1 help=--help
  [[ ${program##*/} == camtap ]] && help=--help-all
  if [[ -z ${_camtap_options_of[$program]-} ]]; then
    # An option is a word that starts with - or -- and a letter (or "-?"), not inside
    # another word; "--name=VALUE" gives "--name".
    _camtap_options_of[$program]=$(LC_ALL=C "$program" "$help" 2>/dev/null |
      grep -oE '(^|[[:space:],[(])--?([[:alpha:]][[:alnum:]_-]*|\?)' |
      sed -E 's/^[[:space:],[(]//' | sort -u)
  fi
  printf '%s\n' "${_camtap_options_of[$program]}"
}

_camtap() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  COMPREPLY=()
  case $prev in
    -i | --input_device)
      # The V4L2 cameras first, then any path (a /dev/v4l/by-id/ link, say).
      local devices
      devices=$(compgen -G '/dev/video*')
      COMPREPLY=($(compgen -W "$devices" -- "$cur") $(compgen -f -- "$cur"))
      return
      ;;
    -o | --output_file)
      COMPREPLY=($(compgen -f -- "$cur"))
      return
      ;;
    -b | --buffers | -w | --width | -h | --height | -q | --quality | \
      -N | --frame_rate_numerator | -D | --frame_rate_denominator | -p | --H264capturebin | \
      -t | --duration | -n | --frames | --start-timeout | --keyframe-interval)
      return  # a number or an element name: nothing to offer
      ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$(_camtap_options "${COMP_WORDS[0]}")" -- "$cur"))
  elif [[ ${COMP_WORDS[0]##*/} == camtap-record ]]; then
    COMPREPLY=($(compgen -f -- "$cur"))  # the file to record into
  fi
}
complete -o filenames -F _camtap camtap camtap-record
