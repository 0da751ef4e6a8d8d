#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# pip installs the Python client from client/python into a fresh virtual environment,
# where it imports with camtap's version. Offline, as CI is: the build backend is the
# system's setuptools, and pip looks at no index. Debian's own Python, whose packages
# scripts/deps installs (another python3 may come first in PATH).
set -euo pipefail
python=/usr/bin/python3
source_dir=$1 version=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A copy: pip builds in the tree it is given, and the checkout stays clean.
cp -r "$source_dir" "$work/source"
"$python" -m venv --system-site-packages "$work/venv"
"$work/venv/bin/pip" install --quiet --no-index --no-build-isolation "$work/source"
cd "$work"
got=$(env -u PYTHONPATH "$work/venv/bin/python" -c \
  'import camtap, importlib.metadata as m; print(camtap.__file__); print(m.version("camtap"))')
module=$(sed -n 1p <<<"$got") installed=$(sed -n 2p <<<"$got")
[[ $module == "$work/venv/"* ]] || { echo "camtap imported from $module, not the environment"; exit 1; }
[ "$installed" = "$version" ] || { echo "pip installed camtap $installed, the project is $version"; exit 1; }
echo "pip installed camtap $installed into a virtual environment: $module"
