# Sourced: the one place that finds the interpreters the module is built for, as pyenv keeps
# them, and equips the real Python 2.7 with its test runner. FBEXT_PY3_VERSIONS narrows the
# Python 3 ones (empty: none).
read -r -a PY3_VERSIONS <<<"${FBEXT_PY3_VERSIONS-3.8 3.9 3.10 3.11 3.12 3.13}"


# The newest installed patch release of a version: pyenv_python 3.12 -> .../3.12.1/bin/python
pyenv_python() {
  local found
  found=$(ls -d "$(pyenv root)/versions/$1".*/bin/python 2>/dev/null | sort -V | tail -n 1)
  if [ -z "$found" ]; then
    echo "Python $1 not found under $(pyenv root)/versions" >&2
    return 1
  fi
  echo "$found"
}

# The folder that holds pytest 4.6 for the real 2.7, installed there by 2.7's own pip on first
# use: PYTHONPATH=$(py27_pytest_site) "$(pyenv_python 2.7)" -m pytest ...
py27_pytest_site() {
  local site=build/py27-pytest py27
  py27=$(pyenv_python 2.7) || return 1
  if ! PYTHONPATH=$site "$py27" -c "import pytest" 2>/dev/null; then
    rm -rf "$site"
    mkdir -p build
    "$py27" -m pip install -q --disable-pip-version-check --no-warn-script-location --target "$site" \
      "pytest>=4.6,<5" >build/py27-pytest.log 2>&1 || { cat build/py27-pytest.log >&2; return 1; }
  fi
  echo "$site"
}
