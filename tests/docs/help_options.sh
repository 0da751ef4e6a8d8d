# SPDX-License-Identifier: MIT
# help_options PROGRAM [HELP_OPTION]: the options PROGRAM's help names, one a line: a
# word that starts with - or -- and a letter (or is "-?"), not inside another word;
# "--name=VALUE" gives "--name".
help_options() {
  LC_ALL=C "$1" "${2:---help}" |
    grep -oE '(^|[[:space:],[(])--?([[:alpha:]][[:alnum:]_-]*|\?)' |
    sed -E 's/^[[:space:],[(]//' | sort -u
}
