#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the packages a build needs, only those missing.
# Usage: install-deps.sh [linux|windows|windows-x86|fuzz|package|all]; --list KIND prints
# the set.
set -euo pipefail
kind=${1:-linux}
list=false
if [ "$kind" = --list ]; then
  list=true
  kind=$2
fi
case "$kind" in
  linux)   pkgs=(cmake ninja-build g++ googletest libgtest-dev libgmock-dev libbenchmark-dev
                 pkg-config libcli11-dev nlohmann-json3-dev tshark pybind11-dev
                 python3-dev python3-pytest python3-venv) ;;
  # clang-cl, lld-link and llvm-dlltool: the MSVC-ABI client and the .lib import libraries.
  windows) pkgs=(cmake ninja-build g++-mingw-w64-x86-64-posix googletest wine64 wine util-linux
                 libcli11-dev nlohmann-json3-dev clang-tools-14 lld-14 llvm-14) ;;
  # 32-bit Windows: the i686 compilers and Wine's 32-bit side (the i386 architecture).
  windows-x86) pkgs=(cmake ninja-build g++-mingw-w64-i686-posix googletest wine64 wine wine32:i386
                     util-linux libcli11-dev nlohmann-json3-dev clang-tools-14 lld-14 llvm-14
                     unzip) ;;
  fuzz)    pkgs=(cmake ninja-build clang libclang-rt-14-dev) ;;
  package) pkgs=(cmake ninja-build g++ googletest libgtest-dev libgmock-dev pkg-config dpkg-dev
                 file lintian unzip libcli11-dev nlohmann-json3-dev tshark
                 pybind11-dev python3-dev python3-pytest python3-venv) ;;
  all)     pkgs=($("$0" --list linux) $("$0" --list windows) $("$0" --list windows-x86)
                 $("$0" --list fuzz) $("$0" --list package)) ;;
  *) echo "unknown dependency set: $kind" >&2; exit 2 ;;
esac
if $list; then
  printf '%s\n' "${pkgs[@]}"
  exit 0
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  if printf '%s\n' "${missing[@]}" | grep -q ':i386$' &&
      ! dpkg --print-foreign-architectures | grep -qx i386; then
    $sudo_cmd dpkg --add-architecture i386
  fi
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
