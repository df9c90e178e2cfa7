#!/usr/bin/python
# -*- coding: utf-8 -*-
# The license of the libzelkmount source tree applies (see the collection's LICENSE).

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: mount
short_description: Declare a mount of an appliance, or all of them
description:
  - Makes one CIFS, NFS or disk-image mount of the appliance what it declares, or the appliance's
    whole set of mounts a declared state.
  - Runs the installed C(zelkmount) command (C(zelkmount apply - --json), C(zelkmount umount)), so
    every rule (which sources, options and mount points are allowed, what differs, what runs) is the
    appliance's own. A changed source or option is an unmount, a replace and a mount.
  - A password is handed to the command in its environment only, never in an argument or a file.
version_added: 1.0.0
author:
  - libzelkmount developers
options:
  path:
    description:
      - The mount point, an empty folder inside a shared folder.
      - Give I(path) for one mount, or I(mounts) for the whole state.
    type: str
    aliases: [mount_point, name]
  state:
    description:
      - C(present) configured (mounted when it is added or changed, as an add leaves it);
        C(mounted) configured and mounted; C(unmounted) configured and not mounted;
        C(absent) unmounted and forgotten.
    type: str
    choices: [present, absent, mounted, unmounted]
    default: present
  type:
    description: The kind of mount; required unless I(state=absent).
    type: str
    choices: [iso, nfs, cifs]
  src:
    description:
      - The image file (iso), C(HOST:/EXPORT) (nfs) or C(//HOST/SHARE) (cifs); required unless
        I(state=absent).
    type: str
    aliases: [source]
  actor:
    description: The user the mount is for (default the user the command runs as).
    type: str
  opts:
    description: Further mount options, as one text.
    type: str
    aliases: [options]
  auto_mount:
    description: Whether the boot pass mounts it again.
    type: bool
    default: false
  nfs_version:
    description: NFS protocol version.
    type: str
    choices: ['3', '4']
  protocol:
    description: NFS transport.
    type: str
    choices: [tcp, udp]
  account:
    description: The account on the CIFS server, C(USER) or C(DOMAIN\USER); required for cifs.
    type: str
  charset:
    description: Character set of the CIFS share's names.
    type: str
  password:
    description:
      - The CIFS password. Left out, the stored one stays (a new CIFS mount needs one).
    type: str
  password_file:
    description:
      - A file on the appliance whose first line is the CIFS password, read by the command.
    type: path
  mounts:
    description:
      - The whole declared state, one entry per mount point, with the keys of
        C(zelkmount export) (and I(password) instead of a reference to it).
    type: list
    elements: dict
    suboptions:
      mount_point:
        description: The mount point.
        type: str
        required: true
      type:
        description: The kind of mount.
        type: str
        choices: [iso, nfs, cifs]
        required: true
      source:
        description: The source.
        type: str
        required: true
      actor:
        description: The user the mount is for.
        type: str
      options:
        description: Further mount options.
        type: str
      auto_mount:
        description: Whether the boot pass mounts it again.
        type: bool
      mounted:
        description: Mounted (true), or configured and not mounted (false); left out, as an add leaves it.
        type: bool
      nfs_version:
        description: NFS protocol version.
        type: str
        choices: ['3', '4']
      protocol:
        description: NFS transport.
        type: str
        choices: [tcp, udp]
      account:
        description: CIFS account.
        type: str
      charset:
        description: CIFS character set.
        type: str
      password:
        description: CIFS password.
        type: str
      password_file:
        description: A file on the appliance whose first line is the CIFS password.
        type: path
  prune:
    description: With I(mounts), also unmount and forget the mounts the state does not list.
    type: bool
    default: false
  executable:
    description: The zelkmount command (default the one on the search path).
    type: path
notes:
  - Check mode runs the command's dry run (C(--dry-run)), which changes nothing.
  - Diff mode shows the mount as configured before and as declared; never a password.
seealso:
  - module: zelk.mount.mount_facts
'''

EXAMPLES = r'''
- name: An NFS export on the backup folder
  zelk.mount.mount:
    path: /vol1/share/backup
    type: nfs
    src: 192.0.2.10:/export/backup
    nfs_version: '4'
    auto_mount: true
    state: mounted

- name: A CIFS share, its password from the vault
  zelk.mount.mount:
    path: /vol1/share/docs
    type: cifs
    src: //192.0.2.20/docs
    account: OFFICE\bob
    password: "{{ vault_docs_password }}"

- name: The appliance's whole set of mounts
  zelk.mount.mount:
    mounts:
      - {mount_point: /vol1/share/disc, type: iso, source: /vol1/share/images/disc.iso}
    prune: true

- name: Gone
  zelk.mount.mount:
    path: /vol1/share/docs
    state: absent
'''

RETURN = r'''
mounts:
  description: What the command did (or would do) per mount point, as C(zelkmount apply --json) tells it.
  returned: unless I(state=absent)
  type: list
  elements: dict
  sample: [{"mount_point": "/vol1/share/backup", "action": "change", "changed": true,
            "differences": ["source"], "done": true, "error": null}]
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.zelk.mount.plugins.module_utils.zelkmount import (
    Zelkmount, entry_of, normal_mount_point, shown)

KIND_OPTIONS = dict(
    type=dict(type='str', choices=['iso', 'nfs', 'cifs']),
    actor=dict(type='str'),
    auto_mount=dict(type='bool'),
    nfs_version=dict(type='str', choices=['3', '4']),
    protocol=dict(type='str', choices=['tcp', 'udp']),
    account=dict(type='str'),
    charset=dict(type='str'),
    password=dict(type='str', no_log=True),
    password_file=dict(type='path'),
)


def accepted_options():
    entry = dict(KIND_OPTIONS, mount_point=dict(type='str', required=True),
                 type=dict(type='str', choices=['iso', 'nfs', 'cifs'], required=True),
                 source=dict(type='str', required=True), options=dict(type='str'), mounted=dict(type='bool'))
    accepted = dict(KIND_OPTIONS,
                    path=dict(type='str', aliases=['mount_point', 'name']),
                    state=dict(type='str', default='present', choices=['present', 'absent', 'mounted', 'unmounted']),
                    src=dict(type='str', aliases=['source']),
                    opts=dict(type='str', aliases=['options']),
                    mounts=dict(type='list', elements='dict', options=entry),
                    prune=dict(type='bool', default=False),
                    executable=dict(type='path'))
    accepted['auto_mount'] = dict(type='bool', default=False)
    return accepted


def one_entry(params):
    """The declared entry of the one mount the module's options describe."""
    values = dict((key, params.get(key)) for key in KIND_OPTIONS)
    values.update(mount_point=params['path'], source=params['src'], options=params['opts'])
    values['mounted'] = {'mounted': True, 'unmounted': False}.get(params['state'])
    return values


def configured(command, mount_point):
    """The mount on mount_point as configured now, as an entry, or None."""
    for entry in command.export():
        if entry.get('mount_point') == mount_point:
            return entry
    return None


def absent(module, command):
    mount_point = normal_mount_point(module.params['path'])
    before = configured(command, mount_point)
    result = dict(changed=before is not None)
    if before is not None:
        command.umount(mount_point, check_mode=module.check_mode)
    if module._diff:
        result['diff'] = dict(before=before or {}, after={})
    module.exit_json(**result)


def declare(module, command, declared, prune):
    passwords = {}
    entries = [entry_of(values, index, passwords) for index, values in enumerate(declared)]
    before = command.export() if module._diff else None
    answer = command.apply(entries, passwords, prune=prune, check_mode=module.check_mode) or {}
    result = dict(changed=bool(answer.get('changed')), mounts=answer.get('mounts', []))
    if module._diff:
        wanted = set(entry['mount_point'] for entry in entries)
        kept = [entry for entry in before if prune or entry.get('mount_point') in wanted]
        result['diff'] = dict(before=dict(mounts=kept), after=dict(mounts=[shown(e) for e in entries]))
    module.exit_json(**result)


def main():
    module = AnsibleModule(
        argument_spec=accepted_options(),
        mutually_exclusive=[('path', 'mounts'), ('password', 'password_file')],
        required_one_of=[('path', 'mounts')],
        supports_check_mode=True,
    )
    command = Zelkmount(module, module.params['executable'])
    params = module.params
    if params['mounts'] is not None:
        declare(module, command, params['mounts'], params['prune'])
    if params['state'] == 'absent':
        absent(module, command)
    missing = [name for name in ('type', 'src') if params.get(name) is None]
    if missing:
        module.fail_json(msg='state is %s but all of the following are missing: %s' % (params['state'], ', '.join(missing)))
    declare(module, command, [one_entry(params)], prune=False)


if __name__ == '__main__':
    main()
