#!/usr/bin/env bash
# The one place that installs what building, the demo and the tests need on a fresh machine;
# skips what is already there. Groups, any number of them (default: test):
#   build     what building the module needs
#   demo      build, and what the demo's export and snapshot use
#   test      build, and the module's test tools and canvases (GoogleTest, valgrind, clang, ...)
#   sessions  the recording tools' tests: an X server with real programs, ffprobe (chapters), the extras
#   web       the web player's tests: Debian's browser and its driver, the web extra
#   bench     what bench/ compares with: Debian's ffmpeg (x11grab, libx264), and the sessions group
set -euo pipefail

groups=("${@:-test}")
debs=()       # command:package, or dpkg:package for packages without a command
pips=()       # module:package
for group in "${groups[@]}"; do
  case "$group" in
    build) ;;
    demo) pips+=(PIL:Pillow av:av numpy:numpy) ;;
    test)
      debs+=(dpkg:libgtest-dev readelf:binutils valgrind:valgrind clang++-14:clang-14
             dpkg:libclang-rt-14-dev)
      # numpy, Pillow and pygame are the canvases and readers the zero-copy tests paint into.
      pips+=(pytest:pytest numpy:numpy PIL:Pillow pygame:pygame) ;;
    sessions)
      debs+=(Xvfb:xvfb xclock:x11-apps xsetroot:x11-xserver-utils xterm:xterm ffprobe:ffmpeg
             xdotool:xdotool tesseract:tesseract-ocr dpkg:tesseract-ocr-eng)
      # The pointer, read through XFixes by fbrec (xcb) and by the tests (Xlib).
      debs+=(dpkg:libxcb-xfixes0 dpkg:libxfixes3)
      # pytest-xdist spreads the suite over processes: each test makes its own X server,
      # ports and folders.
      pips+=(pytest:pytest xdist:pytest-xdist PIL:Pillow numpy:numpy mss:mss isal:isal av:av pygame:pygame)
      # Optional: fbrec index --text --scheduler on a Dask cluster; its test skips without it.
      pips+=(dask:dask distributed:distributed) ;;
    bench)
      debs+=(ffmpeg:ffmpeg Xvfb:xvfb xterm:xterm)
      pips+=(PIL:Pillow numpy:numpy mss:mss isal:isal) ;;
    web)
      debs+=(chromium:chromium chromedriver:chromium-driver)
      pips+=(pytest:pytest aiohttp:aiohttp selenium:selenium PIL:Pillow numpy:numpy) ;;
    *) echo "install-deps.sh: unknown group $group" >&2; exit 2 ;;
  esac
done
debs+=(g++:g++)
pips+=(cmake:cmake ninja:ninja)

missing=()
for item in "${debs[@]}"; do
  what=${item%%:*} package=${item#*:}
  if [ "$what" = dpkg ]; then
    dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
  else
    command -v "$what" >/dev/null 2>&1 || missing+=("$package")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# A module is there when it imports, or (cmake, ninja) when its command is on the PATH.
missing=$(python3 - "${pips[@]}" <<'PY'
import importlib.util, shutil, sys
wanted = dict(item.split(":", 1) for item in sys.argv[1:])
print(" ".join(sorted(set(package for module, package in wanted.items()
                          if not (shutil.which(module) or importlib.util.find_spec(module))))))
PY
)
if [ -n "$missing" ]; then
  # shellcheck disable=SC2086
  python3 -m pip install -q --disable-pip-version-check $missing
fi
