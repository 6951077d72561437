#!/usr/bin/env bash
# Installs the build into a scratch prefix, then builds and runs host projects against it,
# without LD_LIBRARY_PATH: the installed libraries and tools find each other on their own.
set -euo pipefail
build_dir=$1
source_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset LD_LIBRARY_PATH
prefix="$work/prefix"
cmake --install "$build_dir" --prefix "$prefix" >/dev/null

echo "--- the server's installed headers: the public ones only, each compiling on its own"
if [ -e "$prefix/include/vekHttpServer/detail" ]; then
  echo "the private headers of vekHttpServer are installed"
  exit 1
fi
for header in "$prefix"/include/vekHttpServer/*.h; do
  printf '#include <vekHttpServer/%s>\n' "$(basename "$header")" \
    | c++ -std=c++17 -fsyntax-only -I"$prefix/include" -x c++ - \
    || { echo "$(basename "$header") does not compile alone"; exit 1; }
done
echo "headers: ok"

echo "--- a host of the server, JSON and OS libraries"
cmake -S "$source_dir/consumer" -B "$work/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/consumer" >/dev/null
# The registry value the host reads, in a registry of its own.
export XDG_CONFIG_HOME="$work/config"
mkdir -p "$XDG_CONFIG_HOME/vekkeyvalues/software/vekconsumer"
printf 'greeting\thello\n' > "$XDG_CONFIG_HOME/vekkeyvalues/software/vekconsumer/values"
port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$work/consumer/consumer" "$port"

echo "--- a JSON-only host, configured with Boost and OpenSSL hidden"
cmake -S "$source_dir/json-consumer" -B "$work/json-consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_DISABLE_FIND_PACKAGE_Boost=ON -DCMAKE_DISABLE_FIND_PACKAGE_OpenSSL=ON --no-warn-unused-cli >/dev/null
cmake --build "$work/json-consumer" >/dev/null
"$work/json-consumer/json-consumer"

echo "--- an object framework host, reading XML with the installed reader"
cmake -S "$source_dir/object-consumer" -B "$work/object-consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/object-consumer" >/dev/null
"$work/object-consumer/object-consumer"

echo "--- a component that does not exist is refused by name"
mkdir -p "$work/unknown"
printf 'cmake_minimum_required(VERSION 3.25)\nproject(unknown LANGUAGES NONE)\nfind_package(vekPlatform REQUIRED COMPONENTS vekJSON nonesuch)\n' \
  > "$work/unknown/CMakeLists.txt"
if cmake -S "$work/unknown" -B "$work/unknown/build" -DCMAKE_PREFIX_PATH="$prefix" > "$work/unknown.log" 2>&1; then
  echo "COMPONENTS nonesuch configured"
  exit 1
fi
grep -q 'vekPlatform has no component nonesuch' "$work/unknown.log"
echo "unknown component: ok"

echo "--- the platform layer: its library for the server, neither its headers nor its test driver"
layer=$(find "$prefix" -name 'libWindowsPlatform.so.*' -type f | head -n 1)
test -n "$layer" || { echo "libWindowsPlatform is not installed"; exit 1; }
if [ -e "$prefix/include/WindowsPlatform" ]; then
  echo "the platform layer's headers are installed"
  exit 1
fi
if find "$prefix" -iname '*Driver*' | grep -q .; then
  echo "the test driver is installed"
  exit 1
fi
if nm -D --defined-only -C "$layer" | grep -q 'WindowsPlatformDriver::'; then
  echo "libWindowsPlatform exports the test driver"
  exit 1
fi
if grep -q 'INTERFACE_INCLUDE_DIRECTORIES' "$prefix"/lib*/cmake/vekPlatform/vekPlatform-WindowsPlatformTargets.cmake; then
  echo "the installed WindowsPlatform target names an include folder"
  exit 1
fi
echo "platform layer: ok"

echo "--- the installed qxcrt tool"
head -c 258 /dev/urandom > "$work/key.bin"
echo 'a note' | "$prefix/bin/qxcrt" encrypt --key "$work/key.bin" \
  | "$prefix/bin/qxcrt" decrypt --key "$work/key.bin" | grep -qx 'a note'
echo "qxcrt: ok"
