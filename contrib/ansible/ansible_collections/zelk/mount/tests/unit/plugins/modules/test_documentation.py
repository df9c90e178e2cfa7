# -*- coding: utf-8 -*-
# Each module's documentation says what its argument spec takes: the same
# options, types, choices, defaults, aliases and suboptions, and the password
# kept out of the logs. (ansible-test's validate-modules checks this too, but
# needs packages from the network; this runs offline.)

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import pytest
import yaml

from ansible_collections.zelk.mount.plugins.modules import mount, mount_facts


def compare(documented, spec, where):
    assert sorted(documented) == sorted(spec), where
    for name, option in spec.items():
        doc = documented[name]
        here = '%s.%s' % (where, name)
        assert doc.get('type', 'str') == option.get('type', 'str'), here
        assert [str(c) for c in doc.get('choices', [])] == [str(c) for c in option.get('choices', [])], here
        assert doc.get('default') == option.get('default'), here
        assert sorted(doc.get('aliases', [])) == sorted(option.get('aliases', [])), here
        assert doc.get('required', False) == option.get('required', False), here
        assert doc.get('elements') == option.get('elements'), here
        if 'options' in option:
            compare(doc['suboptions'], option['options'], here)


@pytest.mark.parametrize('module, spec', [(mount, mount.argument_spec), (mount_facts, mount_facts.argument_spec)])
def test_documentation_matches_the_argument_spec(module, spec):
    documented = yaml.safe_load(module.DOCUMENTATION)['options']
    compare(documented, spec(), module.__name__)


def test_every_password_is_kept_out_of_the_logs():
    spec = mount.argument_spec()
    assert spec['password']['no_log'] is True
    assert spec['mounts']['options']['password']['no_log'] is True
