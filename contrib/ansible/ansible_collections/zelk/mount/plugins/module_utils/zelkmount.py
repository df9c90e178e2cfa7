# -*- coding: utf-8 -*-
# The one way the collection's modules ask the appliance: the installed
# zelkmount command with --json. Every rule (what a mount may be, what
# differs, what runs) stays the command's; these helpers only build its input
# and read its answer.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import json

STATE_VERSION = 1

# The variable of the command's environment that carries the password of
# entry N: a password never goes into an argument, a file or the state.
PASSWORD_VARIABLE = 'ZELKMOUNT_ANSIBLE_PASSWORD_%d'

# The keys of a state entry, as "zelkmount export" writes them.
ENTRY_KEYS = ('type', 'mount_point', 'source', 'actor', 'options', 'auto_mount', 'mounted',
              'nfs_version', 'protocol', 'account', 'charset', 'password_file')


def normal_mount_point(path):
    """The mount point as the configuration names it: without trailing slashes."""
    while len(path) > 1 and path.endswith('/'):
        path = path[:-1]
    return path


class Zelkmount(object):
    """Runs the installed zelkmount for a module."""

    def __init__(self, module, executable=None):
        self.module = module
        self.executable = executable or module.get_bin_path('zelkmount', required=True)

    def run(self, args, data=None, environ=None, accept=(0,)):
        """The command's rc and its answer read as JSON (None when it wrote none).
        Fails the module for any rc not in accept."""
        rc, out, err = self.module.run_command([self.executable] + list(args), data=data,
                                               environ_update=environ or {}, binary_data=True)
        answer = None
        if out.strip():
            try:
                answer = json.loads(out)
            except ValueError:
                answer = None
        if rc not in accept:
            self.module.fail_json(msg=err.strip() or 'zelkmount %s failed' % args[0], rc=rc,
                                  stderr=err, result=answer)
        return rc, answer

    def export(self):
        """The configured mounts as a declared state's entries."""
        dummy, answer = self.run(['export', '--json'])
        return (answer or {}).get('mounts', [])

    def listing(self):
        dummy, answer = self.run(['list', '--json'])
        return answer or []

    def health(self):
        """The health of every configured mount; exit 4 says that some is not ok."""
        dummy, answer = self.run(['check', '--json'], accept=(0, 4))
        return answer or []

    def apply(self, entries, passwords, prune=False, check_mode=False):
        """zelkmount apply of a state made of entries, read from standard input.
        passwords maps an entry's place to its password, handed over in the
        command's environment."""
        state = {'version': STATE_VERSION, 'mounts': entries}
        args = ['apply', '-', '--json']
        if prune:
            args.append('--prune')
        if check_mode:
            args.append('--dry-run')
        environ = dict((PASSWORD_VARIABLE % index, password) for index, password in passwords.items())
        rc, answer = self.run(args, data=json.dumps(state), environ=environ, accept=(0, 4))
        if rc != 0:
            failed = [m for m in (answer or {}).get('mounts', []) if not m.get('done', True)]
            why = '; '.join('%s %s: %s' % (m.get('action'), m.get('mount_point'), m.get('error')) for m in failed)
            self.module.fail_json(msg='zelkmount apply: ' + (why or 'a mount or unmount failed'), rc=rc,
                                  result=answer, changed=bool((answer or {}).get('changed')))
        return answer

    def umount(self, mount_point, check_mode=False):
        """Unmounts and forgets one mount."""
        args = ['umount', mount_point]
        if check_mode:
            args.append('--dry-run')
        self.run(args)


def entry_of(values, index, passwords):
    """A state entry from a module's values (None: not given); a password
    becomes a reference to the variable that will carry it."""
    entry = dict((key, values[key]) for key in ENTRY_KEYS if values.get(key) is not None)
    if values.get('mount_point') is not None:
        entry['mount_point'] = normal_mount_point(values['mount_point'])
    if values.get('password') is not None:
        passwords[index] = values['password']
        entry['password_env'] = PASSWORD_VARIABLE % index
    return entry


def shown(entry):
    """An entry as a diff shows it: no reference to where a password is."""
    return dict((key, value) for key, value in entry.items() if key not in ('password_env', 'password_file'))
