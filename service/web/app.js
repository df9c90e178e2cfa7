// The administration page: logs in, lists the mounts with a summary, their
// status, the reason of a failed mount, their health and space (asked after
// the list is drawn, so that a dead server never holds the list up), and
// acts on them: add (after a dry run shows what will run), unmount (kept),
// remount, check now, change the options, forget (after a confirmation);
// administrators also run the mount pass and set the privileges. The recent
// events of the mounts (what the watch found and did) are listed below. Every
// change carries the session's CSRF token; a refusal is shown next to the
// field, row or form it belongs to. Names reach the page only as text
// (textContent), escaped as the command escapes them (shownName).
'use strict';

const POLL_MS = 3000;
const HEALTH_TIMEOUT_S = 2;     // each mount's health check in a listing's refresh
const CHECK_TIMEOUT_S = 5;      // "Check now"
const SPACE_EVERY_MS = 15000;   // a mounted mount's size is asked again after this long
let session = null;   // {user, administrator, csrf_token, host}
let pollTimer = null;
let polling = false;
let refreshAgain = false;   // a change came while the list was being asked for
let healthAsking = false;
let eventsAsking = false;
const busy = new Set();     // the aria-labels of the buttons whose call runs
const rows = new Map();     // mount point -> its row
const healthOf = new Map(); // mount point -> {health, error}
const spaceOf = new Map();  // mount point -> {answered, total_bytes, free_bytes, used_bytes, at}
const spaceAsking = new Set();
const outcomes = new Map(); // mount point -> {text, failed}: the last action's outcome on that row
let lastMounts = [];

const $ = (id) => document.getElementById(id);

/* ---- names as the command shows them ----
 *
 * The same rule as the command's table cells (escapedCell in
 * tools/text_table.cpp): printable ASCII but the backslash as it is, and any
 * other character as it is only when it is valid (no lone surrogate, the
 * page's form of invalid UTF-8) and not one a reader cannot see: C0 and C1
 * controls, DEL, U+061C, U+200B-U+200F, U+2028-U+202E, U+2060-U+2069 and
 * U+FEFF. Every other character is shown as its UTF-8 bytes, "\xHH" each,
 * so a space is "\x20", a backslash "\x5c" and U+202E "\xe2\x80\xae": two
 * names that differ never look the same. */
function isUnseenControl(code) {
  return code <= 0x9f || code === 0x061c || (code >= 0x200b && code <= 0x200f) ||
         (code >= 0x2028 && code <= 0x202e) || (code >= 0x2060 && code <= 0x2069) || code === 0xfeff;
}

function utf8Bytes(code) {
  if (code < 0x80) return [code];
  if (code < 0x800) return [0xc0 | (code >> 6), 0x80 | (code & 0x3f)];
  if (code < 0x10000) return [0xe0 | (code >> 12), 0x80 | ((code >> 6) & 0x3f), 0x80 | (code & 0x3f)];
  return [0xf0 | (code >> 18), 0x80 | ((code >> 12) & 0x3f), 0x80 | ((code >> 6) & 0x3f), 0x80 | (code & 0x3f)];
}

function shownName(text) {
  if (text === null || text === undefined) return '';
  let shown = '';
  for (const character of String(text)) {   // by code point; a lone surrogate is one of its own
    const code = character.codePointAt(0);
    const printableAscii = code > 0x20 && code < 0x7f && code !== 0x5c;
    const lone = code >= 0xd800 && code <= 0xdfff;
    if (printableAscii || (code >= 0x80 && !lone && !isUnseenControl(code))) {
      shown += character;
      continue;
    }
    for (const byte of utf8Bytes(code)) shown += '\\x' + byte.toString(16).padStart(2, '0');
  }
  return shown;
}

/* A path as text with a break opportunity after each "/", so that a long
 * path wraps between its names rather than inside one. */
function putPath(element, path) {
  element.replaceChildren();
  const parts = shownName(path).split('/');
  parts.forEach((part, index) => {
    if (index > 0) {
      element.appendChild(document.createTextNode('/'));
      element.appendChild(document.createElement('wbr'));
    }
    if (part !== '') element.appendChild(document.createTextNode(part));
  });
}

/* ---- the service ---- */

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
  setTitle(null);
  $('login-user').focus();
}

function setTitle(host) {
  const where = host ? 'Mounts on ' + shownName(host) : 'Mounts';
  $('title').textContent = where;
  document.title = where + ' — zelkmount';
}

function showApp() {
  $('login').hidden = true;
  $('login-password').value = '';
  $('app').hidden = false;
  $('who').hidden = false;
  setTitle(session.host);
  $('who-name').textContent = shownName(session.user) + (session.administrator ? ' (administrator)' : '');
  for (const element of document.querySelectorAll('.admin-only')) element.hidden = !session.administrator;
  rows.clear();
  outcomes.clear();
  $('mounts-body').replaceChildren();
  showEvents([]);   // the session before's are not this one's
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

/* ---- the list ---- */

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
    const mounts = await api('GET', '/v1/mounts?last_failure=yes');
    if (!session) return;
    if (!mounts.ok) {
      $('mounts-error').textContent = refusalText(mounts);
      return;
    }
    if ($('mounts-error').dataset.from === 'list') $('mounts-error').textContent = '';
    showMounts(mounts.data);
    askHealth();   // not waited for: the list is drawn already
    askEvents();
  } catch (e) {
    $('mounts-error').textContent = 'The service cannot be reached.';
    $('mounts-error').dataset.from = 'list';
  } finally {
    polling = false;
  }
  if (refreshAgain) await refresh();
}

/* The health of every mount, each check bounded by the service; one at a time. */
async function askHealth() {
  if (healthAsking || !session) return;
  healthAsking = true;
  try {
    const health = await api('GET', '/v1/health?timeout=' + HEALTH_TIMEOUT_S);
    if (health.ok && Array.isArray(health.data))
      for (const item of health.data) healthOf.set(item.mount_point, item);
    drawAll();
  } catch (e) {
    // the list says so when the service is gone
  } finally {
    healthAsking = false;
  }
  for (const mount of lastMounts) askSpace(mount, false);
}

/* ---- the events ---- */

const EVENTS_SHOWN = 50;
/* The words of the events that tell of a failure: shown in the failure's colour. */
const FAILURE_EVENTS = new Set(['mount failed', 'unmount failed', 'server unreachable', 'check failed']);

/* The events of the mounts the session sees, newest first. */
async function askEvents() {
  if (eventsAsking || !session) return;
  eventsAsking = true;
  try {
    const answer = await api('GET', '/v1/events');
    if (!session) return;
    $('events-error').textContent = answer.ok ? '' : refusalText(answer);
    if (answer.ok && Array.isArray(answer.data)) showEvents(answer.data);
  } catch (e) {
    // the list says so when the service is gone
  } finally {
    eventsAsking = false;
  }
}

function eventItem(event) {
  const item = document.createElement('li');
  const when = document.createElement('time');
  const date = new Date(event.time * 1000);
  when.dateTime = date.toISOString();
  when.textContent = date.toLocaleString();
  const name = document.createElement('span');
  name.className = 'name';
  name.textContent = shownName(event.mount_point);
  const what = document.createElement('span');
  what.className = 'what' + (FAILURE_EVENTS.has(event.what) ? ' status-fail' : '');
  what.textContent = event.what;
  item.append(when, ' ', name, ': ', what);
  if (event.why) {
    const why = document.createElement('span');
    why.className = 'reason';
    why.textContent = event.why;
    item.append(why);
  }
  return item;
}

function showEvents(events) {
  const newest = events.slice(-EVENTS_SHOWN).reverse();
  $('events').replaceChildren(...newest.map(eventItem));
  $('events').hidden = newest.length === 0;
  $('events-empty').hidden = newest.length !== 0;
}

/* A mounted mount's size, now and then, or at once after an action (again). */
async function askSpace(mount, again) {
  const mountPoint = mount.mount_point;
  const seen = healthOf.get(mountPoint);
  if (!mount.mounted || !seen || seen.health !== 'ok' || spaceAsking.has(mountPoint)) return;
  const known = spaceOf.get(mountPoint);
  if (!again && known && Date.now() - known.at < SPACE_EVERY_MS) return;
  spaceAsking.add(mountPoint);
  try {
    const answer = await api('GET', '/v1/space?timeout=' + HEALTH_TIMEOUT_S + '&mount_point=' +
                             encodeURIComponent(mountPoint));
    if (answer.ok) spaceOf.set(mountPoint, Object.assign({at: Date.now()}, answer.data));
  } catch (e) {
  } finally {
    spaceAsking.delete(mountPoint);
  }
  drawRow(mount);
}

function statusText(mount) {
  if (mount.mounted) return 'mounted';
  return mount.status === 'fail' || mount.status === 'fail_reach_limit' ? 'failed' : 'not mounted';
}

function isFailed(mount) {
  return !mount.mounted && (mount.status === 'fail' || mount.status === 'fail_reach_limit');
}

/* "7 mounted, 1 failed, 1 unreachable", and the others there are. */
function summaryText(mounts) {
  const count = (test) => mounts.filter(test).length;
  const health = (mount) => (healthOf.get(mount.mount_point) || {}).health;
  const parts = [count((m) => m.mounted) + ' mounted', count(isFailed) + ' failed',
                 count((m) => m.mounted && health(m) === 'unreachable') + ' unreachable'];
  const stale = count((m) => m.mounted && health(m) === 'stale');
  if (stale) parts.push(stale + ' stale');
  const resting = count((m) => !m.mounted && !isFailed(m));
  if (resting) parts.push(resting + ' not mounted');
  return parts.join(', ');
}

function bytesText(bytes) {
  const units = ['B', 'KB', 'MB', 'GB', 'TB', 'PB'];
  let value = bytes;
  let unit = 0;
  while (value >= 1000 && unit < units.length - 1) {
    value /= 1000;
    unit += 1;
  }
  return (unit === 0 ? String(value) : value.toFixed(value < 10 ? 1 : 0)) + ' ' + units[unit];
}

const COLUMNS = ['Mount point', 'Kind', 'Source', 'User', 'Status', 'Health', 'Space', 'Actions'];

function newRow(mountPoint) {
  const row = document.createElement('tr');
  row.dataset.mountPoint = mountPoint;
  const classes = ['mount-point', 'kind', 'source', 'actor', 'status', 'health', 'space', 'actions'];
  COLUMNS.forEach((label, index) => {
    const td = document.createElement(index === 0 ? 'th' : 'td');
    if (index === 0) td.scope = 'row';
    td.className = classes[index];
    td.dataset.label = label;
    const value = document.createElement('div');   // one item beside the label on a card
    value.className = 'value';
    td.appendChild(value);
    row.appendChild(td);
  });
  const actions = row.querySelector('.actions .value');
  const buttons = document.createElement('div');
  buttons.className = 'buttons';
  buttons.append(actionButton('Check now', mountPoint, 'check', checkNow),
                 actionButton('Remount', mountPoint, 'remount', remount),
                 actionButton('Unmount', mountPoint, 'umount', unmountKeep),
                 actionButton('Change', mountPoint, 'edit', editMount),
                 actionButton('Forget', mountPoint, 'forget', forget));
  const outcome = document.createElement('p');
  outcome.className = 'outcome';
  outcome.setAttribute('role', 'status');
  actions.append(buttons, outcome);
  return row;
}

function actionButton(label, mountPoint, className, handler) {
  const button = document.createElement('button');
  button.type = 'button';
  button.className = className;
  button.textContent = label;
  // The whole name, unescaped: the label finds the button again; a screen reader reads it.
  button.setAttribute('aria-label', label + ' ' + mountPoint);
  button.addEventListener('click', () => handler(mountPoint, button));
  return button;
}

function drawRow(mount) {
  const row = rows.get(mount.mount_point);
  if (!row) return;
  putPath(row.querySelector('.mount-point .value'), mount.mount_point);
  row.querySelector('.kind .value').textContent = shownName(mount.type);
  putPath(row.querySelector('.source .value'), mount.source);
  row.querySelector('.actor .value').textContent = shownName(mount.actor);

  const status = row.querySelector('.status .value');
  status.replaceChildren();
  const state = document.createElement('span');
  state.className = mount.mounted ? 'status-ok' : (isFailed(mount) ? 'status-fail' : 'status-idle');
  state.textContent = statusText(mount);
  status.appendChild(state);
  if (!mount.mounted && mount.last_failure) {
    const why = document.createElement('span');
    why.className = 'reason';
    why.textContent = mount.last_failure;
    status.appendChild(why);
  }

  const seen = healthOf.get(mount.mount_point);
  const health = row.querySelector('.health .value');
  const healthText = seen ? (seen.health || seen.error || '') : '…';
  health.textContent = healthText;
  health.classList.toggle('health-ok', healthText === 'ok');
  health.classList.toggle('health-bad', !!seen && healthText !== 'ok' && healthText !== 'not mounted');

  drawSpace(row.querySelector('.space .value'), mount);

  const umount = row.querySelector('button.umount');
  umount.hidden = !mount.mounted;
  for (const button of row.querySelectorAll('button')) markBusy(button, busy.has(button.getAttribute('aria-label')));
  const outcome = outcomes.get(mount.mount_point);
  const place = row.querySelector('.outcome');
  place.textContent = outcome ? outcome.text : '';
  place.classList.toggle('error', !!outcome && outcome.failed);
}

function drawSpace(cell, mount) {
  const space = spaceOf.get(mount.mount_point);
  cell.replaceChildren();
  if (!mount.mounted || !space || !space.answered || !space.total_bytes) return;
  const meter = document.createElement('meter');
  meter.min = 0;
  meter.max = space.total_bytes;
  meter.value = space.used_bytes;
  meter.high = space.total_bytes * 0.9;
  meter.setAttribute('aria-label', 'Used space');
  const text = document.createElement('span');
  text.className = 'space-text';
  text.textContent = bytesText(space.used_bytes) + ' used, ' + bytesText(space.free_bytes) + ' free of ' +
                     bytesText(space.total_bytes);
  cell.append(meter, text);
}

function drawAll() {
  for (const mount of lastMounts) drawRow(mount);
  $('summary').textContent = lastMounts.length ? summaryText(lastMounts) : '';
}

/* The rows are kept and changed in place, so that a redraw takes no button
 * from under the pointer or the focus. */
function showMounts(mounts) {
  lastMounts = mounts;
  const body = $('mounts-body');
  const wanted = new Set(mounts.map((mount) => mount.mount_point));
  for (const [mountPoint, row] of rows) {
    if (!wanted.has(mountPoint)) {
      row.remove();
      rows.delete(mountPoint);
    }
  }
  let before = null;
  for (let index = mounts.length - 1; index >= 0; --index) {
    const mountPoint = mounts[index].mount_point;
    let row = rows.get(mountPoint);
    if (!row) {
      row = newRow(mountPoint);
      rows.set(mountPoint, row);
    }
    if (row.nextSibling !== before || row.parentNode !== body) body.insertBefore(row, before);
    before = row;
  }
  drawAll();
  const empty = $('mounts-empty');
  empty.textContent = session && !session.administrator ? 'You have no mounts.' : 'No mounts are configured.';
  empty.hidden = mounts.length !== 0;
  $('mounts').hidden = mounts.length === 0;
}

/* ---- acting ---- */

function notice(text) {
  $('notice').textContent = text;
}

function buttonLabelled(label) {
  return document.querySelector('button[aria-label="' + CSS.escape(label) + '"]');
}

function markBusy(button, running) {
  button.disabled = running;
  if (running) button.setAttribute('aria-busy', 'true');
  else button.removeAttribute('aria-busy');
}

/* Runs the call of the button labelled so with that button disabled (a
 * redraw meanwhile keeps it so) until the call and the list after it are
 * done; then the focus is back on it for a keyboard user. */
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
      const lost = document.activeElement === null || document.activeElement === document.body ||
                   document.activeElement === again;
      if (hadFocus && lost) {
        // A button the outcome hid (Unmount, once unmounted) hands the focus to its row's first one.
        const row = again.closest('tr');
        const first = row ? row.querySelector('button:not([hidden])') : null;
        if (!again.hidden) again.focus();
        else if (first) first.focus();
      }
    }
  }
}

/* The outcome of an action on a row, in place of the one before. */
function rowOutcome(mountPoint, text, failed) {
  outcomes.set(mountPoint, {text, failed});
  const mount = lastMounts.find((m) => m.mount_point === mountPoint);
  if (mount) drawRow(mount);
}

function rowAnswer(mountPoint, answer, text) {
  rowOutcome(mountPoint, answer.ok ? text(answer.data) : refusalText(answer), !answer.ok);
}

function remount(mountPoint) {
  return whileBusy('Remount ' + mountPoint, async () => {
    const answer = await api('POST', '/v1/mounts/remount', {mount_point: mountPoint});
    spaceOf.delete(mountPoint);
    rowAnswer(mountPoint, answer, (mount) => mount && mount.mounted === false
      ? 'Remounted, but it is not mounted now.' : 'It is mounted again.');
  });
}

function unmountKeep(mountPoint) {
  return whileBusy('Unmount ' + mountPoint, async () => {
    const answer = await api('POST', '/v1/mounts/unmount', {mount_point: mountPoint});
    spaceOf.delete(mountPoint);
    rowAnswer(mountPoint, answer, () => 'Unmounted; it stays configured.');
  });
}

function checkNow(mountPoint) {
  return whileBusy('Check now ' + mountPoint, async () => {
    const answer = await api('GET', '/v1/health?timeout=' + CHECK_TIMEOUT_S + '&mount_point=' +
                             encodeURIComponent(mountPoint));
    const found = answer.ok && Array.isArray(answer.data) ? answer.data[0] : null;
    if (found) healthOf.set(mountPoint, found);
    const mount = lastMounts.find((m) => m.mount_point === mountPoint);
    if (mount) askSpace(mount, true);
    if (!answer.ok) rowOutcome(mountPoint, refusalText(answer), true);
    else rowOutcome(mountPoint, 'Checked: ' + (found.health || ('it cannot be checked: ' + found.error)) + '.',
                    !found.health || (found.health !== 'ok' && found.health !== 'not mounted'));
  });
}

/* The element the focus goes to once the row of mountPoint is gone: the
 * first button of the row after it, else of the row before, else the
 * heading of the form that adds one. */
function neighbourOf(mountPoint) {
  const row = rows.get(mountPoint);
  const next = row && (row.nextElementSibling || row.previousElementSibling);
  return next ? next.querySelector('button:not([hidden])') : $('add-title');
}

function forget(mountPoint, button) {
  const dialog = $('forget-dialog');
  $('forget-text').replaceChildren();
  const name = document.createElement('span');
  name.className = 'name';
  name.textContent = shownName(mountPoint);
  $('forget-text').append(name, document.createTextNode(
    ' is unmounted if it is mounted, and removed from the configuration.'));
  dialog.returnValue = '';
  dialog.onclose = async () => {
    if (dialog.returnValue !== 'forget') {
      button.focus();
      return;
    }
    const neighbour = neighbourOf(mountPoint);
    await whileBusy('Forget ' + mountPoint, async () => {
      const answer = await api('POST', '/v1/mounts/umount', {mount_point: mountPoint});
      if (!answer.ok) {
        rowOutcome(mountPoint, refusalText(answer), true);
        return;
      }
      outcomes.delete(mountPoint);
      healthOf.delete(mountPoint);
      spaceOf.delete(mountPoint);
      notice(shownName(mountPoint) + ' is forgotten.');
    });
    if (!rows.has(mountPoint) && neighbour) neighbour.focus();
    else if (rows.has(mountPoint)) button.focus();
  };
  dialog.showModal();
  $('forget-cancel').focus();
}

let editing = null;   // {mountPoint, button}

function editMount(mountPoint, button) {
  const mount = lastMounts.find((m) => m.mount_point === mountPoint);
  if (!mount) return;
  editing = {mountPoint, button};
  $('edit-mount').textContent = shownName(mountPoint);
  $('edit-options').value = mount.options || '';
  $('edit-auto_mount').checked = !!mount.auto_mount;
  $('edit-error').textContent = '';
  $('edit-options').removeAttribute('aria-invalid');
  $('edit-dialog').showModal();
  $('edit-options').focus();
}

async function saveEdit(event) {
  event.preventDefault();
  if (!editing) return;
  const {mountPoint, button} = editing;
  const save = $('edit-save');
  if (save.disabled) return;
  markBusy(save, true);
  try {
    const answer = await api('PATCH', '/v1/mounts', {
      mount_point: mountPoint, options: $('edit-options').value, auto_mount: $('edit-auto_mount').checked,
    });
    if (!answer.ok) {
      $('edit-error').textContent = refusalText(answer);
      if (answer.data && answer.data.field === 'options') $('edit-options').setAttribute('aria-invalid', 'true');
      $('edit-options').focus();
      return;
    }
    editing = null;
    $('edit-dialog').close();
    rowOutcome(mountPoint, 'Changed; the options are used at the next mount.', false);
    await refresh();
    button.focus();
  } finally {
    markBusy(save, false);
  }
}

function cancelEdit(event) {
  event.preventDefault();
  const button = editing && editing.button;
  editing = null;
  $('edit-dialog').close();
  if (button) button.focus();
}

/* What the mount pass did, mount by mount: "mounted: /a, /b; failed: /c". */
function passText(data) {
  const byOutcome = {};
  for (const seen of data.outcomes || [])
    (byOutcome[seen.outcome] = byOutcome[seen.outcome] || []).push(shownName(seen.mount_point));
  const done = Object.keys(byOutcome).map((name) => name + ': ' + byOutcome[name].join(', '));
  const head = data.all_mounted ? 'Mount all: every mount is mounted.' : 'Mount all: some mounts are not mounted.';
  return done.length ? head + ' ' + done.join('; ') + '.' : head + ' None needed mounting.';
}

function mountAll() {
  return whileBusy('Mount all', async () => {
    const answer = await api('POST', '/v1/mount-all', {});
    $('mounts-error').textContent = answer.ok ? '' : refusalText(answer);
    $('mounts-error').dataset.from = 'pass';
    notice(answer.ok ? passText(answer.data) : '');
    if (answer.ok)
      for (const seen of answer.data.outcomes || []) spaceOf.delete(seen.mount_point);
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

function formBody(form) {
  const body = {type: form.dataset.type};
  for (const input of form.querySelectorAll('input, select')) {
    if (input.type === 'checkbox') body[input.name] = input.checked;
    else if (input.value !== '') body[input.name] = input.value;
  }
  return body;
}

/* A run of the plan as a line: "if that fails: /bin/mount -t udf ...". */
function runText(run) {
  const words = (run.argv && run.argv.length ? run.argv : [run.program]).map(shownName).join(' ');
  const env = run.environment && run.environment.length ? ' (with ' + run.environment.join(', ') + ' set)' : '';
  return (run.when ? run.when + ': ' : '') + words + env;
}

function hidePreview(form) {
  const preview = $(form.dataset.type + '-preview');
  preview.hidden = true;
  preview.replaceChildren();
}

/* The dry run's plan with the buttons that confirm or drop it. */
function showPreview(form, plan) {
  const prefix = form.dataset.type;
  const preview = $(prefix + '-preview');
  const head = document.createElement('p');
  head.textContent = 'This will run:';
  const list = document.createElement('ol');
  for (const run of (plan && plan.runs) || []) {
    const item = document.createElement('li');
    const code = document.createElement('code');
    code.textContent = runText(run);
    item.appendChild(code);
    list.appendChild(item);
  }
  const confirm = document.createElement('button');
  confirm.type = 'button';
  confirm.id = prefix + '-confirm';
  confirm.textContent = 'Confirm and mount';
  confirm.addEventListener('click', () => confirmAdd(form, confirm));
  const cancel = document.createElement('button');
  cancel.type = 'button';
  cancel.textContent = 'Cancel';
  cancel.addEventListener('click', () => {
    hidePreview(form);
    $(prefix + '-submit').focus();
  });
  const buttons = document.createElement('p');
  buttons.append(confirm, cancel);
  preview.replaceChildren(head, list, buttons);
  preview.hidden = false;
  confirm.focus();
}

async function previewAdd(event) {
  event.preventDefault();
  const form = event.currentTarget;
  const submit = $(form.dataset.type + '-submit');
  if (submit.disabled) return;
  clearErrors(form);
  hidePreview(form);
  $(form.dataset.type + '-outcome').textContent = '';
  const body = formBody(form);
  body.dry_run = true;
  delete body.password;   // a dry run needs none: the password leaves the page once, with the mount
  markBusy(submit, true);
  try {
    const answer = await api('POST', '/v1/mounts', body);
    if (answer.ok) showPreview(form, answer.data.plan);
    else showRefusal(form, answer);
  } catch (e) {
    $(form.dataset.type + '-error').textContent = 'The service cannot be reached.';
  } finally {
    markBusy(submit, false);
  }
}

async function confirmAdd(form, confirm) {
  if (confirm.disabled) return;
  const prefix = form.dataset.type;
  const submit = $(prefix + '-submit');
  clearErrors(form);
  const body = formBody(form);
  const password = form.querySelector('input[type=password]');
  if (password) {
    if (body.password === undefined) body.password = '';
    password.value = '';   // sent once: never kept in the page
  }
  markBusy(confirm, true);
  markBusy(submit, true);
  try {
    const answer = await api('POST', '/v1/mounts', body);
    body.password = undefined;
    hidePreview(form);
    if (answer.status === 201) {
      $(prefix + '-outcome').textContent = answer.data.mounted
        ? shownName(body.mount_point) + ' is mounted.'
        : shownName(body.mount_point) + ' is stored but not mounted: ' + answer.data.reason;
      for (const input of form.querySelectorAll('input[name=source], input[name=mount_point]')) input.value = '';
      $(prefix + '-source').focus();
    } else {
      showRefusal(form, answer);
      if (!(answer.data && answer.data.field)) submit.focus();
    }
  } catch (e) {
    $(prefix + '-error').textContent = 'The service cannot be reached.';
  } finally {
    markBusy(submit, false);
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
  const submit = $('privileges-submit');
  if (submit.disabled) return;
  markBusy(submit, true);
  try {
    const answer = await api('PUT', '/v1/privileges', {
      iso_admin_only: $('iso_admin_only').checked,
      remote_admin_only: $('remote_admin_only').checked,
    });
    $('privileges-error').textContent = answer.ok ? '' : refusalText(answer);
    $('privileges-outcome').textContent = '';
    if (answer.ok) {
      const removed = (answer.data.removed || []).map(shownName);
      $('privileges-outcome').textContent =
        'The privileges are saved.' + (removed.length ? ' Unmounted and forgotten: ' + removed.join(', ') : '');
      refresh();
    }
  } finally {
    markBusy(submit, false);
  }
}

/* ---- start ---- */

document.addEventListener('DOMContentLoaded', async () => {
  $('login-form').addEventListener('submit', login);
  $('logout').addEventListener('click', logout);
  $('mount-all').addEventListener('click', mountAll);
  $('privileges').addEventListener('submit', savePrivileges);
  $('edit-form').addEventListener('submit', saveEdit);
  $('edit-cancel').addEventListener('click', cancelEdit);
  $('edit-dialog').addEventListener('cancel', () => {   // Escape
    const button = editing && editing.button;
    editing = null;
    if (button) setTimeout(() => button.focus(), 0);
  });
  for (const form of document.querySelectorAll('form.add')) form.addEventListener('submit', previewAdd);
  const answer = await api('GET', '/v1/session');
  if (answer.ok) {
    session = answer.data;
    showApp();
  } else {
    showLogin('');
  }
});
