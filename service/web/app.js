// The administration page: logs in, lists the mounts with their status and
// health (asked again every few seconds), adds, unmounts and remounts them,
// and for administrators runs the mount pass and sets the privileges. Every
// change carries the session's CSRF token; a refusal is shown next to the
// field it names.
'use strict';

const POLL_MS = 3000;
let session = null;   // {user, administrator, csrf_token}
let pollTimer = null;
let polling = false;
let refreshAgain = false;   // a change came while the list was being asked for
const busy = new Set();     // the aria-labels of the buttons whose call runs

const $ = (id) => document.getElementById(id);

async function api(method, path, body) {
  const headers = {'Accept': 'application/json'};
  if (method !== 'GET') {
    headers['Content-Type'] = 'application/json';
    if (session) headers['X-CSRF-Token'] = session.csrf_token;
  }
  const response = await fetch(path, {
    method, headers, credentials: 'same-origin',
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  let data = null;
  try { data = await response.json(); } catch (e) { data = null; }
  if (response.status === 401 && path !== '/v1/login') showLogin('Your session ended; log in again.');
  return {status: response.status, ok: response.ok, data, retryAfter: response.headers.get('Retry-After')};
}

function refusalText(answer) {
  if (answer.data && answer.data.reason) return answer.data.reason;
  return 'The service answered ' + answer.status + '.';
}

/* ---- login ---- */

function showLogin(message) {
  session = null;
  stopPolling();
  $('app').hidden = true;
  $('who').hidden = true;
  $('login').hidden = false;
  $('login-error').textContent = message || '';
  $('login-password').value = '';
  $('login-user').focus();
}

function showApp() {
  $('login').hidden = true;
  $('login-password').value = '';
  $('app').hidden = false;
  $('who').hidden = false;
  $('who-name').textContent = session.user + (session.administrator ? ' (administrator)' : '');
  for (const element of document.querySelectorAll('.admin-only')) element.hidden = !session.administrator;
  refresh();
  if (session.administrator) loadPrivileges();
  startPolling();
}

async function login(event) {
  event.preventDefault();
  $('login-error').textContent = '';
  const user = $('login-user').value;
  const password = $('login-password').value;
  $('login-password').value = '';
  const answer = await api('POST', '/v1/login', {user, password});
  if (answer.ok) {
    session = answer.data;
    showApp();
    return;
  }
  let message = refusalText(answer);
  if (answer.status === 429 && answer.retryAfter) message += ' (wait ' + answer.retryAfter + ' s)';
  $('login-error').textContent = message;
  $('login-password').focus();
}

async function logout() {
  await api('POST', '/v1/logout', {});
  showLogin('');
}

/* ---- the mounts ---- */

function startPolling() {
  stopPolling();
  pollTimer = setInterval(refresh, POLL_MS);
}

function stopPolling() {
  if (pollTimer !== null) clearInterval(pollTimer);
  pollTimer = null;
}

async function refresh() {
  if (!session) return;
  if (polling) {
    refreshAgain = true;   // what the running one shows may be from before the change
    return;
  }
  polling = true;
  refreshAgain = false;
  try {
    const mounts = await api('GET', '/v1/mounts');
    if (!session) return;
    if (!mounts.ok) {
      $('mounts-error').textContent = refusalText(mounts);
      return;
    }
    $('mounts-error').textContent = '';
    const health = await api('GET', '/v1/health');
    const byMountPoint = {};
    if (health.ok && Array.isArray(health.data))
      for (const item of health.data) byMountPoint[item.mount_point] = item;
    showMounts(mounts.data, byMountPoint);
  } catch (e) {
    $('mounts-error').textContent = 'The service cannot be reached.';
  } finally {
    polling = false;
  }
  if (refreshAgain) await refresh();
}

function cell(row, text, className) {
  const td = document.createElement('td');
  td.textContent = text === null || text === undefined ? '' : String(text);
  if (className) td.className = className;
  row.appendChild(td);
  return td;
}

function actionButton(label, mountPoint, className, handler) {
  const button = document.createElement('button');
  button.type = 'button';
  button.className = className;
  button.textContent = label;
  button.setAttribute('aria-label', label + ' ' + mountPoint);
  markBusy(button, busy.has(button.getAttribute('aria-label')));
  button.addEventListener('click', () => handler(mountPoint));
  return button;
}

function showMounts(mounts, health) {
  const body = $('mounts-body');
  const focused = document.activeElement && document.activeElement.getAttribute('aria-label');
  body.replaceChildren();
  for (const mount of mounts) {
    const row = document.createElement('tr');
    row.dataset.mountPoint = mount.mount_point;
    cell(row, mount.mount_point, 'mount-point');
    cell(row, mount.type);
    cell(row, mount.source, 'source');
    cell(row, mount.actor);
    const status = mount.mounted ? 'mounted' : (mount.status === 'fail' ? 'failed' : 'not mounted');
    cell(row, status, 'status ' + (mount.mounted ? 'status-ok' : 'status-fail'));
    const seen = health[mount.mount_point];
    const healthText = seen ? (seen.health || seen.error || '') : '';
    cell(row, healthText, 'health ' + (healthText === 'ok' ? 'health-ok' : 'health-bad'));
    const actions = cell(row, '');
    actions.appendChild(actionButton('Unmount', mount.mount_point, 'umount', umount));
    actions.appendChild(actionButton('Remount', mount.mount_point, 'remount', remount));
    body.appendChild(row);
  }
  $('mounts-empty').hidden = mounts.length !== 0;
  if (focused) {
    const again = body.querySelector('button[aria-label="' + CSS.escape(focused) + '"]');
    if (again) again.focus();
  }
}

function notice(text) {
  $('notice').textContent = text;
}

/* An action's outcome: what it did in the notice, or why it was refused by
 * the list, never both (an earlier notice would say the opposite). */
function outcome(answer, text) {
  $('mounts-error').textContent = answer.ok ? '' : refusalText(answer);
  notice(answer.ok ? text(answer.data) : '');
}

function buttonLabelled(label) {
  return document.querySelector('button[aria-label="' + CSS.escape(label) + '"]');
}

function markBusy(button, running) {
  button.disabled = running;
  if (running) button.setAttribute('aria-busy', 'true');
  else button.removeAttribute('aria-busy');
}

/* Runs the call of the button labelled so with that button disabled (the
 * list, redrawn meanwhile, keeps it so) until the call and the list after it
 * are done; then the focus is back on it for a keyboard user. */
async function whileBusy(label, call) {
  if (busy.has(label)) return;
  const button = buttonLabelled(label);
  const hadFocus = button !== null && document.activeElement === button;
  busy.add(label);
  if (button) markBusy(button, true);
  try {
    await call();
    await refresh();
  } finally {
    busy.delete(label);
    const again = buttonLabelled(label);
    if (again) {
      markBusy(again, false);
      const lost = document.activeElement === null || document.activeElement === document.body;
      if (hadFocus && (lost || document.activeElement === again)) again.focus();
    }
  }
}

function umount(mountPoint) {
  return whileBusy('Unmount ' + mountPoint, async () => {
    const answer = await api('POST', '/v1/mounts/umount', {mount_point: mountPoint});
    outcome(answer, () => mountPoint + ' is unmounted and forgotten.');
  });
}

function remount(mountPoint) {
  return whileBusy('Remount ' + mountPoint, async () => {
    const answer = await api('POST', '/v1/mounts/remount', {mount_point: mountPoint});
    outcome(answer, (mount) => mountPoint + (mount && mount.mounted === false ? ' was remounted but is not mounted now.'
                                                                                : ' is mounted again.'));
  });
}

/* What the mount pass did, mount by mount: "mounted: /a, /b; failed: /c". */
function passText(data) {
  const byOutcome = {};
  for (const seen of data.outcomes || []) (byOutcome[seen.outcome] = byOutcome[seen.outcome] || []).push(seen.mount_point);
  const done = Object.keys(byOutcome).map((name) => name + ': ' + byOutcome[name].join(', '));
  const head = data.all_mounted ? 'Mount all: every mount is mounted.' : 'Mount all: some mounts are not mounted.';
  return done.length ? head + ' ' + done.join('; ') + '.' : head + ' None needed mounting.';
}

function mountAll() {
  return whileBusy('Mount all', async () => {
    const answer = await api('POST', '/v1/mount-all', {});
    outcome(answer, passText);
  });
}

/* ---- adding ---- */

function clearErrors(form) {
  for (const element of form.querySelectorAll('.error')) element.textContent = '';
  for (const input of form.querySelectorAll('[aria-invalid]')) {
    input.removeAttribute('aria-invalid');
    input.removeAttribute('aria-describedby');
  }
}

/* The refusal next to the field it names, or at the form's foot. */
function showRefusal(form, answer) {
  const prefix = form.dataset.type;
  const field = answer.data && answer.data.field;
  const input = field ? $(prefix + '-' + field) : null;
  const place = field ? $(prefix + '-' + field + '-error') : null;
  if (input && place) {
    place.textContent = refusalText(answer);
    input.setAttribute('aria-invalid', 'true');
    input.setAttribute('aria-describedby', place.id);
    input.focus();
    return;
  }
  $(prefix + '-error').textContent = refusalText(answer);
}

async function addMount(event) {
  event.preventDefault();
  const form = event.currentTarget;
  clearErrors(form);
  const body = {type: form.dataset.type};
  for (const input of form.querySelectorAll('input, select')) {
    if (input.type === 'checkbox') body[input.name] = input.checked;
    else if (input.value !== '') body[input.name] = input.value;
  }
  const password = form.querySelector('input[type=password]');
  if (password) {
    if (body.password === undefined) body.password = '';
    password.value = '';   // sent once: never kept in the page
  }
  const answer = await api('POST', '/v1/mounts', body);
  body.password = undefined;
  if (answer.status === 201) {
    notice(answer.data.mounted ? body.mount_point + ' is mounted.'
                               : body.mount_point + ' is stored but not mounted: ' + answer.data.reason);
    for (const input of form.querySelectorAll('input[name=source], input[name=mount_point]')) input.value = '';
  } else {
    showRefusal(form, answer);
  }
  refresh();
}

/* ---- privileges ---- */

async function loadPrivileges() {
  const answer = await api('GET', '/v1/privileges');
  if (!answer.ok) {
    $('privileges-error').textContent = refusalText(answer);
    return;
  }
  $('iso_admin_only').checked = answer.data.iso_admin_only;
  $('remote_admin_only').checked = answer.data.remote_admin_only;
}

async function savePrivileges(event) {
  event.preventDefault();
  const answer = await api('PUT', '/v1/privileges', {
    iso_admin_only: $('iso_admin_only').checked,
    remote_admin_only: $('remote_admin_only').checked,
  });
  $('privileges-error').textContent = answer.ok ? '' : refusalText(answer);
  if (answer.ok) {
    const removed = answer.data.removed || [];
    notice('The privileges are saved.' + (removed.length ? ' Unmounted and forgotten: ' + removed.join(', ') : ''));
    refresh();
  }
}

/* ---- start ---- */

document.addEventListener('DOMContentLoaded', async () => {
  $('login-form').addEventListener('submit', login);
  $('logout').addEventListener('click', logout);
  $('mount-all').addEventListener('click', mountAll);
  $('privileges').addEventListener('submit', savePrivileges);
  for (const form of document.querySelectorAll('form.add')) form.addEventListener('submit', addMount);
  const answer = await api('GET', '/v1/session');
  if (answer.ok) {
    session = answer.data;
    showApp();
  } else {
    showLogin('');
  }
});
