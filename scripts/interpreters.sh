# Sourced: the interpreters the module is built for, as pyenv keeps them. FBEXT_PY3_VERSIONS
# narrows the Python 3 ones (empty: none).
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
