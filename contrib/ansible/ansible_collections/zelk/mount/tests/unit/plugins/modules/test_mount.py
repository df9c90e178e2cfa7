# -*- coding: utf-8 -*-
# The modules run as Ansible runs them (a module file and its arguments), on a
# stub zelkmount that logs each run (its arguments, standard input, the
# password variables of its environment) and answers as a scenario says.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import json
import os
import stat
import subprocess
import sys

import pytest

COLLECTION = os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..', '..', '..'))
ANSIBLE_COLLECTIONS_PATH = os.path.dirname(os.path.dirname(os.path.dirname(COLLECTION)))
PASSWORD = 'S3cret-pass phrase'

STUB = r'''#!/usr/bin/env python3
import json, os, sys
here = os.path.dirname(os.path.abspath(__file__))
word = sys.argv[1]
run = {'argv': sys.argv[1:], 'stdin': sys.stdin.read(),
       'passwords': dict((k, v) for k, v in os.environ.items() if k.startswith('ZELKMOUNT_ANSIBLE_PASSWORD_'))}
with open(os.path.join(here, 'runs.jsonl'), 'a') as log:
    log.write(json.dumps(run) + '\n')
with open(os.path.join(here, 'scenario.json')) as scenario:
    answer = json.load(scenario).get(word, {'rc': 0, 'out': ''})
sys.stdout.write(answer['out'] if isinstance(answer['out'], str) else json.dumps(answer['out']))
sys.stderr.write(answer.get('err', ''))
sys.exit(answer['rc'])
'''

NFS_MOUNT = {'type': 'nfs', 'mount_point': '/vol1/share/backup', 'source': '192.0.2.10:/export/a',
             'actor': 'admin', 'options': '', 'auto_mount': False, 'nfs_version': '4', 'protocol': 'tcp'}


def applied(action, changed=True, done=True, error=None, mount_point='/vol1/share/backup'):
    return {'changed': changed, 'dry_run': False,
            'mounts': [{'mount_point': mount_point, 'action': action, 'changed': changed,
                        'differences': [], 'done': done, 'error': error}]}


class Stub(object):
    def __init__(self, folder):
        self.folder = folder
        self.path = str(folder / 'zelkmount')
        with open(self.path, 'w') as program:
            program.write(STUB)
        os.chmod(self.path, stat.S_IRWXU)
        self.answer({})

    def answer(self, scenario):
        with open(str(self.folder / 'scenario.json'), 'w') as out:
            json.dump(scenario, out)

    def runs(self):
        log = self.folder / 'runs.jsonl'
        if not log.exists():
            return []
        return [json.loads(line) for line in log.read_text().splitlines()]

    def module(self, name, args, check_mode=False, diff=False):
        """The module's answer (its JSON) and everything it printed."""
        args = dict(args, executable=self.path, _ansible_check_mode=check_mode, _ansible_diff=diff)
        args_file = self.folder / 'args.json'
        args_file.write_text(json.dumps({'ANSIBLE_MODULE_ARGS': args}))
        env = dict(os.environ, PYTHONPATH=ANSIBLE_COLLECTIONS_PATH)
        done = subprocess.run([sys.executable, os.path.join(COLLECTION, 'plugins', 'modules', name + '.py'),
                               str(args_file)], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=60, check=False)
        out = done.stdout.decode()
        return json.loads(out), out + done.stderr.decode()


@pytest.fixture
def stub(tmp_path):
    return Stub(tmp_path)


ONE_NFS = {'path': '/vol1/share/backup/', 'type': 'nfs', 'src': '192.0.2.10:/export/a', 'nfs_version': '4'}


@pytest.mark.parametrize('state, mounted', [('present', None), ('mounted', True), ('unmounted', False)])
def test_one_mount_is_declared_to_apply_on_standard_input(stub, state, mounted):
    stub.answer({'apply': {'rc': 0, 'out': applied('add')}})
    result, dummy = stub.module('mount', dict(ONE_NFS, state=state))
    assert result['changed'] is True
    assert result['mounts'][0]['action'] == 'add'
    runs = stub.runs()
    assert [run['argv'] for run in runs] == [['apply', '-', '--json']]
    state_file = json.loads(runs[0]['stdin'])
    assert state_file['version'] == 1
    entry = state_file['mounts'][0]
    assert entry['mount_point'] == '/vol1/share/backup'
    assert entry['type'] == 'nfs' and entry['source'] == '192.0.2.10:/export/a' and entry['nfs_version'] == '4'
    assert entry.get('mounted') == mounted
    assert ('mounted' in entry) == (mounted is not None)


def test_nothing_changed_is_told_as_unchanged(stub):
    stub.answer({'apply': {'rc': 0, 'out': applied('unchanged', changed=False)}})
    result, dummy = stub.module('mount', ONE_NFS)
    assert result['changed'] is False


def test_check_mode_is_the_dry_run(stub):
    stub.answer({'apply': {'rc': 0, 'out': applied('change')}})
    result, dummy = stub.module('mount', ONE_NFS, check_mode=True)
    assert result['changed'] is True
    assert stub.runs()[0]['argv'] == ['apply', '-', '--json', '--dry-run']


def test_a_password_travels_only_in_the_commands_environment(stub):
    stub.answer({'apply': {'rc': 0, 'out': applied('add', mount_point='/vol1/share/docs')}})
    result, printed = stub.module('mount', {'path': '/vol1/share/docs', 'type': 'cifs', 'src': '//192.0.2.7/docs',
                                            'account': 'OFFICE\\bob', 'password': PASSWORD}, diff=True)
    run = stub.runs()[-1]
    assert PASSWORD not in json.dumps(run['argv'])
    assert PASSWORD not in run['stdin']
    entry = json.loads(run['stdin'])['mounts'][0]
    assert 'password' not in entry
    assert run['passwords'] == {entry['password_env']: PASSWORD}
    assert PASSWORD not in printed
    assert 'password_env' not in json.dumps(result['diff'])


def test_a_whole_state_numbers_its_passwords_and_prunes(stub):
    stub.answer({'apply': {'rc': 0, 'out': applied('forget')}, 'export': {'rc': 0, 'out': {'version': 1, 'mounts': [NFS_MOUNT]}}})
    mounts = [{'mount_point': '/vol1/share/a', 'type': 'cifs', 'source': '//h/a', 'account': 'x', 'password': 'first-Pw1'},
              {'mount_point': '/vol1/share/b', 'type': 'iso', 'source': '/vol1/share/b.iso', 'mounted': True},
              {'mount_point': '/vol1/share/c', 'type': 'cifs', 'source': '//h/c', 'account': 'y', 'password': 'second-Pw2'}]
    result, printed = stub.module('mount', {'mounts': mounts, 'prune': True}, diff=True)
    assert result['changed'] is True
    run = [r for r in stub.runs() if r['argv'][0] == 'apply'][0]
    assert run['argv'] == ['apply', '-', '--json', '--prune']
    entries = json.loads(run['stdin'])['mounts']
    assert [e['mount_point'] for e in entries] == ['/vol1/share/a', '/vol1/share/b', '/vol1/share/c']
    assert entries[1] == {'mount_point': '/vol1/share/b', 'type': 'iso', 'source': '/vol1/share/b.iso', 'mounted': True}
    assert sorted(run['passwords'].values()) == ['first-Pw1', 'second-Pw2']
    assert run['passwords'][entries[0]['password_env']] == 'first-Pw1'
    # What prune would forget is in the diff's "before".
    assert result['diff']['before']['mounts'] == [NFS_MOUNT]
    assert 'first-Pw1' not in printed and 'second-Pw2' not in printed


@pytest.mark.parametrize('configured, check_mode, expected_runs', [
    (True, False, [['export', '--json'], ['umount', '/vol1/share/backup']]),
    (True, True, [['export', '--json'], ['umount', '/vol1/share/backup', '--dry-run']]),
    (False, False, [['export', '--json']]),
])
def test_absent_unmounts_and_forgets_only_what_is_configured(stub, configured, check_mode, expected_runs):
    stub.answer({'export': {'rc': 0, 'out': {'version': 1, 'mounts': [NFS_MOUNT] if configured else []}}})
    result, dummy = stub.module('mount', {'path': '/vol1/share/backup/', 'state': 'absent'}, check_mode=check_mode,
                                diff=True)
    assert result['changed'] is configured
    assert [run['argv'] for run in stub.runs()] == expected_runs
    assert result['diff'] == {'before': NFS_MOUNT if configured else {}, 'after': {}}


@pytest.mark.parametrize('rc, out, err, saying', [
    (3, '', 'zelkmount apply: -: entry 1 (/vol1/share/backup): source: the export path holds a comma\n',
     'source: the export path holds a comma'),
    (4, json.dumps(applied('add', done=False, error='mount.nfs exited with status 32')), '',
     'add /vol1/share/backup: mount.nfs exited with status 32'),
    (1, '', 'zelkmount apply: the configuration is busy\n', 'the configuration is busy'),
])
def test_a_refusal_or_failure_of_the_command_fails_the_task_with_its_words(stub, rc, out, err, saying):
    stub.answer({'apply': {'rc': rc, 'out': out, 'err': err}})
    result, dummy = stub.module('mount', ONE_NFS)
    assert result['failed'] is True
    assert saying in result['msg']
    assert result['rc'] == rc


def test_a_mount_without_its_kind_or_source_is_refused_before_the_command_runs(stub):
    result, dummy = stub.module('mount', {'path': '/vol1/share/backup', 'type': 'nfs'})
    assert result['failed'] is True
    assert 'src' in result['msg']
    assert stub.runs() == []


def test_facts_are_the_listing_with_each_mounts_health(stub):
    listed = [dict(NFS_MOUNT, status='connected', mounted=True), dict(NFS_MOUNT, mount_point='/vol1/share/x')]
    checked = [{'mount_point': '/vol1/share/backup', 'health': 'ok', 'error': None},
               {'mount_point': '/vol1/share/x', 'health': 'not mounted', 'error': None}]
    # check exits with 4 when some mount is not ok: still an answer.
    stub.answer({'list': {'rc': 0, 'out': listed}, 'check': {'rc': 4, 'out': checked}})
    result, dummy = stub.module('mount_facts', {})
    facts = result['ansible_facts']['zelkmount_mounts']
    assert [(m['mount_point'], m['health']) for m in facts] == [('/vol1/share/backup', 'ok'),
                                                                ('/vol1/share/x', 'not mounted')]
    assert result['changed'] is False
    assert [run['argv'] for run in stub.runs()] == [['list', '--json'], ['check', '--json']]
