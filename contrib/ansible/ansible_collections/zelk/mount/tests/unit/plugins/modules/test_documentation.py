# -*- coding: utf-8 -*-
# Each module's documentation says what the module accepts: the same
# options, types, choices, defaults, aliases and suboptions, and the password
# kept out of the logs. (ansible-test's validate-modules checks this too, but
# needs packages from the network; this runs offline.)

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import pytest
import yaml

from ansible_collections.zelk.mount.plugins.modules import mount, mount_facts


def compare(documented, accepted, where):
    assert sorted(documented) == sorted(accepted), where
    for name, option in accepted.items():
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


@pytest.mark.parametrize('module, accepted', [(mount, mount.accepted_options),
                                              (mount_facts, mount_facts.accepted_options)])
def test_documentation_matches_the_accepted_options(module, accepted):
    documented = yaml.safe_load(module.DOCUMENTATION)['options']
    compare(documented, accepted(), module.__name__)


def test_every_password_is_kept_out_of_the_logs():
    accepted = mount.accepted_options()
    assert accepted['password']['no_log'] is True
    assert accepted['mounts']['options']['password']['no_log'] is True
