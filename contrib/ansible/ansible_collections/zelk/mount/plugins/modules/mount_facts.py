#!/usr/bin/python
# -*- coding: utf-8 -*-
# The license of the libzelkmount source tree applies (see the collection's LICENSE).

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: mount_facts
short_description: The mounts of an appliance and their health, as facts
description:
  - Sets the fact C(zelkmount_mounts), the appliance's configured mounts as C(zelkmount list --json)
    lists them (never a password), each with its C(health) and C(health_error) from
    C(zelkmount check --json).
version_added: 1.0.0
author:
  - libzelkmount developers
options:
  health:
    description: Whether to check each mount's health (a mounted one is asked, within a deadline).
    type: bool
    default: true
  executable:
    description: The zelkmount command (default the one on the search path).
    type: path
notes:
  - Changes nothing; supports check mode.
seealso:
  - module: zelk.mount.mount
'''

EXAMPLES = r'''
- name: Gather the mounts
  zelk.mount.mount_facts:

- name: Tell the mounts that are not well
  ansible.builtin.debug:
    msg: "{{ item.mount_point }}: {{ item.health }}"
  loop: "{{ zelkmount_mounts | rejectattr('health', 'equalto', 'ok') }}"
'''

RETURN = r'''
ansible_facts:
  description: The facts set.
  returned: always
  type: dict
  contains:
    zelkmount_mounts:
      description: One entry per configured mount, with the keys of C(zelkmount list --json), C(health) and C(health_error).
      type: list
      elements: dict
      sample: [{"type": "nfs", "mount_point": "/vol1/share/backup", "source": "192.0.2.10:/export/backup",
                "status": "connected", "mounted": true, "health": "ok", "health_error": null}]
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.zelk.mount.plugins.module_utils.zelkmount import Zelkmount


def with_health(mounts, checked):
    by_mount_point = dict((entry.get('mount_point'), entry) for entry in checked)
    for mount in mounts:
        health = by_mount_point.get(mount.get('mount_point'), {})
        mount['health'] = health.get('health')
        mount['health_error'] = health.get('error')
    return mounts


def accepted_options():
    return dict(health=dict(type='bool', default=True), executable=dict(type='path'))


def main():
    module = AnsibleModule(
        argument_spec=accepted_options(),
        supports_check_mode=True,
    )
    command = Zelkmount(module, module.params['executable'])
    mounts = command.listing()
    if module.params['health']:
        mounts = with_health(mounts, command.health())
    module.exit_json(changed=False, ansible_facts=dict(zelkmount_mounts=mounts))


if __name__ == '__main__':
    main()
