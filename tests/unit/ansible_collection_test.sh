#!/usr/bin/env bash
# The Ansible collection, checked offline with Debian's ansible-core: the
# sanity tests of ansible-test that need nothing from the network (those that
# install their requirements into a virtual environment with pip cannot run
# here), ansible-doc of each module, pycodestyle and yamllint as ansible-test
# would run them, and the collection's unit tests (pytest, a stub zelkmount).
# Usage: ansible_collection_test.sh COLLECTION sanity|units. Exit 77 (skipped)
# without ansible-core or pytest.
set -u
collection=$1 what=$2
python=/usr/bin/python3   # Debian's, which has ansible-core's modules

if ! command -v ansible-test >/dev/null || ! "$python" -c 'import ansible' 2>/dev/null; then
  echo "skipped: ansible-core is not installed (scripts/install-deps.sh build installs it)"
  exit 77
fi

# ansible-test wants the collection at ansible_collections/NAMESPACE/NAME, and
# outside a git tree it takes every file there.
work=$(mktemp -d /tmp/zmansible-XXXXXX) || exit 1
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/ansible_collections/zelk"
cp -r "$collection" "$work/ansible_collections/zelk/mount"
cd "$work/ansible_collections/zelk/mount" || exit 1
export HOME=$work ANSIBLE_COLLECTIONS_PATH=$work ANSIBLE_LOCAL_TEMP=$work/tmp
failures=0

if [ "$what" = units ]; then
  if ! "$python" -c 'import pytest' 2>/dev/null; then
    echo "skipped: python3-pytest is not installed (scripts/install-deps.sh build installs it)"
    exit 77
  fi
  PYTHONPATH=$work timeout 240 "$python" -m pytest -q -p no:cacheprovider tests/unit || failures=1
  exit $failures
fi

offline_tests=(action-plugin-docs compile empty-init future-import-boilerplate ignores line-endings
               metaclass-boilerplate no-assert no-basestring no-dict-iteritems no-dict-iterkeys
               no-dict-itervalues no-get-exception no-illegal-filenames no-main-display no-smart-quotes
               no-unicode-literals replace-urlopen shebang symlinks use-argspec-type-path use-compat-six)
args=()
for test in "${offline_tests[@]}"; do args+=(--test "$test"); done
version=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
timeout 240 ansible-test sanity --local --python "$version" --python-interpreter "$python" --color no "${args[@]}" ||
  failures=$((failures + 1))

for module in zelk.mount.mount zelk.mount.mount_facts; do
  timeout 60 ansible-doc "$module" >/dev/null || { echo "ansible-doc $module failed"; failures=$((failures + 1)); }
done
# ansible-test's own pep8 settings.
if "$python" -c 'import pycodestyle' 2>/dev/null; then
  "$python" -m pycodestyle --max-line-length 160 --ignore E402,W503,W504,E741 plugins tests ||
    failures=$((failures + 1))
fi
if command -v yamllint >/dev/null; then
  yamllint -d relaxed --strict galaxy.yml meta/runtime.yml || failures=$((failures + 1))
fi

[ $failures -eq 0 ] && echo "the collection passes its offline sanity tests"
exit $((failures > 0))
