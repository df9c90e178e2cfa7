#!/usr/bin/python3
"""The administration page in a headless Chromium, step by step against one
zelkmountd (run-page-test.sh starts it): each step waits at most WAIT seconds
for what it expects, so a fault fails the step and never hangs it."""
import os
import socket
import sys
import traceback

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.common.exceptions import NoSuchElementException, StaleElementReferenceException
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import WebDriverWait

URL = os.environ["ZELK_PAGE_URL"]
ADMIN = os.environ["ZELK_ADMIN"]
PASSWORD = os.environ["ZELK_PASSWORD"]
SHARE = os.environ["ZELK_SHARE"]
IMAGE = SHARE + "/images/demo.iso"
DISC = SHARE + "/disc"
BACKUP = SHARE + "/backup"
TABLE = SHARE + "/system/proc/mounts"
CONF = SHARE + "/system/usr/zelk/etc/mount.conf"   # its watch_interval is 0 (off) until the last step
DENIED = SHARE + "/denied"                  # an NFS mount the stand-in server refuses
MIRRORED = SHARE + "/\u202egpj.exe"        # shows as "exe.jpg" unless escaped
AXE = os.environ["ZELK_AXE"]
SCREENSHOTS = os.environ["ZELK_SCREENSHOTS"]
WAIT = 10
PHONE = (390, 844)
DESKTOP = (1280, 800)


def browser():
    options = webdriver.ChromeOptions()
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--no-first-run", "--disable-extensions", "--disable-background-networking"):
        options.add_argument(argument)
    options.binary_location = "/usr/bin/chromium"
    driver = webdriver.Chrome(service=Service(executable_path="/usr/bin/chromedriver"), options=options)
    driver.set_page_load_timeout(30)
    driver.set_script_timeout(WAIT)
    return driver


def until(driver, condition, what, wait=WAIT):
    # The list is drawn anew every few seconds: a row found just before a
    # redraw is gone when read, and the condition is asked again.
    try:
        return WebDriverWait(driver, wait, ignored_exceptions=(NoSuchElementException,
                                                               StaleElementReferenceException)).until(condition)
    except Exception as error:
        raise AssertionError("waited %d s for %s" % (wait, what)) from error


def text_of(driver, element_id):
    return driver.find_element(By.ID, element_id).text


def log_in(driver, user, password):
    field = until(driver, EC.visibility_of_element_located((By.ID, "login-user")), "the login form")
    field.clear()
    field.send_keys(user)
    secret = driver.find_element(By.ID, "login-password")
    secret.clear()
    secret.send_keys(password, Keys.ENTER)   # the keyboard alone submits


def log_out(driver):
    driver.find_element(By.ID, "logout").click()
    until(driver, EC.visibility_of_element_located((By.ID, "login-user")), "the login form after logging out")


def row_of(driver, mount_point):
    rows = driver.find_elements(By.CSS_SELECTOR, "#mounts-body tr")
    for row in rows:
        if row.get_attribute("data-mount-point") == mount_point:
            return row
    return None


def fill(driver, values):
    for field, value in values:
        element = driver.find_element(By.ID, field)
        element.clear()
        element.send_keys(value)


def preview_image(driver, source, mount_point, at_start_up=False):
    """Fills the image form and asks for its dry run."""
    fill(driver, (("iso-source", source), ("iso-mount_point", mount_point)))
    auto = driver.find_element(By.CSS_SELECTOR, "#add-iso input[name=auto_mount]")
    if auto.is_selected() != at_start_up:
        auto.click()
    driver.find_element(By.ID, "iso-submit").click()


def confirm_preview(driver, kind):
    until(driver, EC.visibility_of_element_located((By.ID, kind + "-confirm")), "the dry run's plan")
    driver.find_element(By.ID, kind + "-confirm").click()


def add_image(driver, source, mount_point, at_start_up=False):
    preview_image(driver, source, mount_point, at_start_up)
    confirm_preview(driver, "iso")


def status_of(driver, mount_point):
    row = row_of(driver, mount_point)
    return row.find_element(By.CSS_SELECTOR, "td.status .value > span").text if row is not None else None


def outcome_of(driver, mount_point):
    row = row_of(driver, mount_point)
    return row.find_element(By.CSS_SELECTOR, "td.actions .outcome").text if row is not None else None


def focused_label(driver):
    return driver.switch_to.active_element.get_attribute("aria-label") or driver.switch_to.active_element.get_attribute("id")


def audit(driver, view):
    """The view at phone size and at a desktop's: no horizontal scrolling, no
    serious or critical finding of axe-core, and a screenshot of each."""
    with open(AXE) as source:
        axe = source.read()
    for width, height in (PHONE, DESKTOP):
        driver.set_window_rect(width=width, height=height)
        until(driver, lambda d: d.execute_script("return window.innerWidth") == width, "a window %d wide" % width)
        wide = driver.execute_script("return document.documentElement.scrollWidth")
        assert wide <= width, "%s at %dx%d scrolls sideways: %d px wide" % (view, width, height, wide)
        if not driver.execute_script("return document.querySelector('dialog[open]') !== null"):
            driver.execute_script("window.scrollTo(0, 0)")   # the view as it opens, not where the focus went
        driver.save_screenshot(os.path.join(SCREENSHOTS, "%s-%dx%d.png" % (view, width, height)))
        if not driver.execute_script("return typeof window.axe !== 'undefined'"):
            driver.execute_script(axe)
        found = driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            axe.run(document).then(r => done(r.violations.map(v => ({id: v.id, impact: v.impact, help: v.help,
                nodes: v.nodes.slice(0, 3).map(n => n.target.join(' '))})))).catch(e => done([{id: 'axe', impact: 'critical', help: String(e), nodes: []}]));
        """)
        bad = [v for v in found if v["impact"] in ("serious", "critical")]
        assert not bad, "%s at %dx%d: %s" % (view, width, height, bad)
        for finding in found:
            print("       note: %s at %dx%d: axe %s (%s): %s" % (view, width, height, finding["id"],
                                                               finding["impact"], finding["help"]))
    driver.set_window_rect(width=DESKTOP[0], height=DESKTOP[1])


def in_table(mount_point):
    with open(TABLE) as table:
        return any(line.split(" ")[1:2] == [mount_point] for line in table)


def drop_from_table(mount_point):
    """The mount is gone from the system, as after a restart, but stays configured."""
    with open(TABLE) as table:
        kept = [line for line in table if line.split(" ")[1:2] != [mount_point]]
    with open(TABLE, "w") as table:
        table.writelines(kept)


def press_while_watching(driver, selector):
    """Focuses the button selector names and presses it, as Enter on it would;
    answers whether it was disabled (and said so) at once, while its call ran.
    The button is found in the page itself, so a redraw of the list just
    before cannot leave a stale one."""
    return driver.execute_script("""
        const button = document.querySelector(arguments[0]);
        button.focus();
        button.click();
        return button.disabled && button.getAttribute('aria-busy') === 'true';
    """, selector)


def a_failed_login_says_why(driver):
    driver.get(URL)
    until(driver, EC.visibility_of_element_located((By.ID, "login-user")), "the login form")
    audit(driver, "login")
    log_in(driver, ADMIN, "not-the-password")
    until(driver, lambda d: "wrong" in text_of(d, "login-error"), "the failed login's reason")
    assert "not-the-password" not in driver.page_source, "the password is shown again"
    assert driver.find_element(By.ID, "login-password").get_attribute("value") == ""


def an_administrator_logs_in(driver):
    log_in(driver, ADMIN, PASSWORD)
    until(driver, EC.visibility_of_element_located((By.ID, "mounts-title")), "the mounts after the login")
    assert ADMIN in text_of(driver, "who-name")
    assert "administrator" in text_of(driver, "who-name")
    assert driver.find_element(By.ID, "mount-all").is_displayed(), "an administrator may mount all"
    assert driver.find_element(By.ID, "privileges").is_displayed(), "an administrator sees the privileges"
    cookie = driver.get_cookie("zelkmount_session")
    assert cookie and cookie["httpOnly"] and cookie.get("sameSite") == "Strict", cookie
    assert driver.execute_script("return document.cookie") == "", "no script reads the session"


def an_image_mount_shows_its_status(driver):
    preview_image(driver, IMAGE, DISC)
    until(driver, lambda d: "This will run" in text_of(d, "iso-preview"), "the dry run's plan")
    plan = text_of(driver, "iso-preview")
    assert "mount" in plan and DISC in plan, plan
    assert not in_table(DISC), "the dry run mounted"
    assert row_of(driver, DISC) is None, "the dry run stored the mount"
    audit(driver, "add-preview")
    # A double click on the confirmation mounts once and never says "configured already".
    driver.execute_script("const b = document.getElementById('iso-confirm'); b.click(); b.click();")
    until(driver, lambda d: "is mounted" in text_of(d, "iso-outcome"), "the add's outcome by its form")
    assert text_of(driver, "iso-error") == "" and text_of(driver, "iso-mount_point-error") == "", \
        "the second click was sent: " + text_of(driver, "iso-mount_point-error")
    until(driver, lambda d: row_of(d, DISC) is not None, "the new mount in the list")
    until(driver, lambda d: status_of(d, DISC) == "mounted", "the new mount shown as mounted")
    with open(TABLE) as table:
        assert sum(1 for line in table if line.split(" ")[1:2] == [DISC]) == 1, "mounted twice or not at all"


def a_refused_mount_point_says_why_by_the_field(driver):
    preview_image(driver, IMAGE, SHARE + "/images")   # a folder that is not empty: the dry run refuses it
    until(driver, lambda d: text_of(d, "iso-mount_point-error") != "", "the refusal by the mount point")
    reason = text_of(driver, "iso-mount_point-error")
    assert "not an empty folder" in reason, reason
    field = driver.find_element(By.ID, "iso-mount_point")
    assert field.get_attribute("aria-invalid") == "true"
    assert field.get_attribute("aria-describedby") == "iso-mount_point-error"
    assert text_of(driver, "iso-source-error") == ""


def a_change_without_the_csrf_token_is_refused(driver):
    answer = driver.execute_async_script("""
        const done = arguments[arguments.length - 1];
        fetch('/v1/mounts/umount', {method: 'POST', credentials: 'same-origin',
                                     headers: {'Content-Type': 'application/json'},
                                     body: JSON.stringify({mount_point: arguments[0]})})
          .then(r => r.json().then(body => done({status: r.status, body})))
          .catch(e => done({status: -1, body: String(e)}));
    """, DISC)
    assert answer["status"] == 403 and answer["body"]["error"] == "CSRF_TOKEN", answer
    driver.refresh()
    until(driver, lambda d: row_of(d, DISC) is not None, "the mount, still there")


def remounting_keeps_it_mounted_and_says_so(driver):
    selector = 'button.remount[aria-label="Remount %s"]' % DISC
    until(driver, EC.element_to_be_clickable((By.CSS_SELECTOR, selector)), "the remount button")
    driver.execute_script("document.getElementById('notice').textContent = ''")
    # The keyboard alone remounts; a button redrawn meanwhile is found again.
    until(driver, lambda d: d.find_element(By.CSS_SELECTOR, selector).send_keys(Keys.ENTER) or True,
          "Enter on the remount button")
    until(driver, lambda d: "mounted again" in outcome_of(d, DISC), "the remount's outcome on its row")
    assert text_of(driver, "mounts-error") == "", text_of(driver, "mounts-error")
    until(driver, lambda d: status_of(d, DISC) == "mounted", "the remounted mount's status")
    assert in_table(DISC), "the remount left it unmounted"
    until(driver, EC.element_to_be_clickable((By.CSS_SELECTOR, selector)), "the remount button, usable again")
    assert driver.switch_to.active_element.get_attribute("aria-label") == "Remount " + DISC, \
        "the focus is not back on the remount button"

    # Dropped from the system, the mount comes back by a remount, and the button is busy meanwhile.
    drop_from_table(DISC)
    until(driver, lambda d: status_of(d, DISC) == "not mounted", "the dropped mount shown as not mounted")
    assert press_while_watching(driver, selector), "the button stayed usable during its call"
    until(driver, lambda d: status_of(d, DISC) == "mounted", "the mount back after the remount")
    assert in_table(DISC)
    assert "mounted again" in outcome_of(driver, DISC), outcome_of(driver, DISC)


def mount_all_brings_back_the_auto_mounts(driver):
    add_image(driver, IMAGE, BACKUP, at_start_up=True)
    until(driver, lambda d: status_of(d, BACKUP) == "mounted", "the start-up mount in the list")
    drop_from_table(BACKUP)
    until(driver, lambda d: status_of(d, BACKUP) == "not mounted", "the start-up mount shown as not mounted")
    driver.execute_script("document.getElementById('notice').textContent = ''")
    assert press_while_watching(driver, "#mount-all"), "Mount all stayed usable during its call"
    until(driver, lambda d: text_of(d, "notice").startswith("Mount all:"), "the mount pass's outcome")
    message = text_of(driver, "notice")
    assert "every mount is mounted" in message and BACKUP in message, message
    until(driver, lambda d: status_of(d, BACKUP) == "mounted", "the start-up mount back in the list")
    assert in_table(BACKUP), "the pass left it unmounted"
    assert status_of(driver, DISC) == "mounted"
    until(driver, lambda d: d.find_element(By.ID, "mount-all").is_enabled(), "Mount all, usable again")
    assert driver.switch_to.active_element.get_attribute("id") == "mount-all", "the focus left Mount all"


def the_list_reads_at_a_glance(driver):
    """The summary, the host in the title, a failure's reason on its row,
    the space of a mounted mount, and names escaped as the command shows them."""
    assert socket.gethostname() in driver.title, driver.title
    assert socket.gethostname() in text_of(driver, "title")
    os.makedirs(DENIED, exist_ok=True)
    fill(driver, (("nfs-source", "192.0.2.66:/export"), ("nfs-mount_point", DENIED)))
    driver.find_element(By.ID, "nfs-submit").click()
    confirm_preview(driver, "nfs")
    until(driver, lambda d: "not mounted" in text_of(d, "nfs-outcome"), "the refused NFS mount's outcome")
    until(driver, lambda d: status_of(d, DENIED) == "failed", "the refused mount shown as failed")
    reason = row_of(driver, DENIED).find_element(By.CSS_SELECTOR, "td.status .reason").text
    assert "access denied by server" in reason and "32" in reason, reason
    until(driver, lambda d: text_of(d, "summary") == "2 mounted, 1 failed, 0 unreachable", "the summary line")

    # The command's rule for a table cell, character by character.
    cases = [("plain/name.iso", "plain/name.iso"), ("a b", "a\\x20b"), ("back\\slash", "back\\x5cslash"),
             ("\u202e", "\\xe2\\x80\\xae"), ("\u200b\u2066\ufeff", "\\xe2\\x80\\x8b\\xe2\\x81\\xa6\\xef\\xbb\\xbf"),
             ("tab\there\n", "tab\\x09here\\x0a"), ("\x7f\x85", "\\x7f\\xc2\\x85"),
             ("<lone>", "\\xed\\xa0\\x80"),   # U+D800 alone: the page's form of invalid UTF-8
             ("caf\u00e9 \u65e5\u672c \U0001f600", "caf\u00e9\\x20\u65e5\u672c\\x20\U0001f600")]
    for name, shown in cases:
        # A lone surrogate cannot travel to the browser as text; the script makes it.
        got = driver.execute_script("return shownName(arguments[0].replace('<lone>', String.fromCharCode(0xd800)))",
                                    name)
        assert got == shown, "%r is shown as %r, not %r" % (name, got, shown)

    os.makedirs(MIRRORED, exist_ok=True)
    add_image(driver, IMAGE, MIRRORED)
    until(driver, lambda d: row_of(d, MIRRORED) is not None, "the mount with a mirrored name")
    shown = row_of(driver, MIRRORED).find_element(By.CSS_SELECTOR, "th.mount-point").text
    assert "\\xe2\\x80\\xae" in shown and "\u202e" not in shown, repr(shown)
    assert "\u202e" not in driver.execute_script("return document.body.innerText"), "a bidirectional override is shown"
    until(driver, lambda d: row_of(d, DISC).find_elements(By.CSS_SELECTOR, "td.space meter"), "the space bar")
    space = row_of(driver, DISC).find_element(By.CSS_SELECTOR, "td.space").text
    assert "used" in space and "free" in space, space
    until(driver, lambda d: text_of(d, "summary") == "3 mounted, 1 failed, 0 unreachable", "the summary line")
    audit(driver, "list")


def check_now_and_an_edit_say_so_on_the_row(driver):
    selector = 'button.check[aria-label="Check now %s"]' % DISC
    until(driver, EC.element_to_be_clickable((By.CSS_SELECTOR, selector)), "the check button")
    assert press_while_watching(driver, selector), "Check now stayed usable during its call"
    until(driver, lambda d: outcome_of(d, DISC) == "Checked: ok.", "the check's outcome on its row")
    # The outcome is drawn before the list is asked again; the focus comes back after.
    until(driver, lambda d: focused_label(d) == "Check now " + DISC, "the focus back on Check now")

    driver.find_element(By.CSS_SELECTOR, 'button.edit[aria-label="Change %s"]' % DISC).click()
    until(driver, EC.visibility_of_element_located((By.ID, "edit-options")), "the change dialog")
    options = driver.find_element(By.ID, "edit-options")
    options.clear()
    options.send_keys("suid")
    audit(driver, "change-dialog")
    driver.find_element(By.ID, "edit-save").click()
    until(driver, lambda d: "suid" in text_of(d, "edit-error"), "the refused option named in the dialog")
    assert driver.switch_to.active_element.get_attribute("id") == "edit-options"
    options.clear()
    options.send_keys("ro")
    driver.find_element(By.ID, "edit-auto_mount").click()
    driver.find_element(By.ID, "edit-save").click()
    until(driver, lambda d: "Changed" in outcome_of(d, DISC), "the change's outcome on its row")
    until(driver, lambda d: focused_label(d) == "Change " + DISC, "the focus back on the change button")
    with open(SHARE + "/system/usr/zelk/etc/mount.conf") as conf:
        stored = conf.read()
    assert "advance options = ro" in stored, stored


def unmount_keeps_it_and_forget_removes_it(driver):
    selector = 'button.umount[aria-label="Unmount %s"]' % DISC
    until(driver, EC.element_to_be_clickable((By.CSS_SELECTOR, selector)), "the unmount button")
    driver.execute_script("document.querySelector(arguments[0]).focus()", selector)
    until(driver, lambda d: d.find_element(By.CSS_SELECTOR, selector).send_keys(Keys.ENTER) or True, "Enter on Unmount")
    until(driver, lambda d: status_of(d, DISC) == "not mounted", "the unmounted mount, still listed")
    assert not in_table(DISC), "the stand-in umount did not run"
    assert "stays configured" in outcome_of(driver, DISC), outcome_of(driver, DISC)
    until(driver, lambda d: focused_label(d) == "Check now " + DISC, "the focus on the row after Unmount went")

    forget = 'button.forget[aria-label="Forget %s"]' % DISC
    driver.find_element(By.CSS_SELECTOR, forget).click()
    until(driver, EC.visibility_of_element_located((By.ID, "forget-confirm")), "the forget dialog")
    audit(driver, "forget-dialog")
    driver.find_element(By.ID, "forget-cancel").click()
    until(driver, lambda d: focused_label(d) == "Forget " + DISC, "the focus back after keeping it")
    assert row_of(driver, DISC) is not None, "kept, yet forgotten"
    driver.find_element(By.CSS_SELECTOR, forget).click()
    until(driver, EC.visibility_of_element_located((By.ID, "forget-confirm")), "the forget dialog again")
    driver.find_element(By.ID, "forget-confirm").click()
    until(driver, lambda d: row_of(d, DISC) is None, "the mount gone from the list")
    until(driver, lambda d: focused_label(d) == "Check now " + BACKUP, "the focus on the next row")
    assert "forgotten" in text_of(driver, "notice"), text_of(driver, "notice")


def a_user_who_is_no_administrator_sees_only_their_own(driver):
    add_image(driver, IMAGE, DISC)
    until(driver, lambda d: row_of(d, DISC) is not None, "the administrator's mount")
    log_out(driver)
    log_in(driver, "viewer", PASSWORD)
    until(driver, EC.visibility_of_element_located((By.ID, "mounts-title")), "the viewer's mounts")
    until(driver, EC.visibility_of_element_located((By.ID, "mounts-empty")), "an empty list for the viewer")
    assert text_of(driver, "mounts-empty") == "You have no mounts.", text_of(driver, "mounts-empty")
    assert row_of(driver, DISC) is None, "the viewer sees the administrator's mount"
    audit(driver, "no-mounts-of-her-own")
    assert not driver.find_element(By.ID, "mount-all").is_displayed()
    assert not driver.find_element(By.ID, "privileges").is_displayed()
    log_out(driver)


def failed_logins_are_limited(driver):
    # Failures count per user name: five of the viewer's, then the limit;
    # the administrator, whose one failure came first, still logs in.
    for attempt in range(1, 8):
        log_in(driver, "viewer", "guess-%d" % attempt)
        until(driver, lambda d: text_of(d, "login-error") != "", "the answer to guess %d" % attempt)
        message = text_of(driver, "login-error")
        if "too many" in message:
            assert attempt == 6, "limited after %d failures: %s" % (attempt - 1, message)
            assert "wait" in message, message
            break
        driver.execute_script("document.getElementById('login-error').textContent = ''")
    else:
        raise AssertionError("no limit after seven failed logins")
    log_in(driver, ADMIN, PASSWORD)
    until(driver, EC.visibility_of_element_located((By.ID, "mounts-title")), "the administrator's login after the limit")


def set_watch_interval(seconds):
    with open(CONF) as conf:
        lines = conf.readlines()
    assert any(line.startswith("watch_interval = ") for line in lines), "no watch_interval in " + CONF
    with open(CONF, "w") as conf:
        conf.writelines("watch_interval = %d\n" % seconds if line.startswith("watch_interval = ") else line
                        for line in lines)


def event_texts(driver):
    return [item.text for item in driver.find_elements(By.CSS_SELECTOR, "#events li")]


def the_events_tell_what_the_watch_did(driver):
    """The watch, off until now, is turned on: the start-up mount dropped from
    the system comes back without a request, and the page's events say so."""
    until(driver, EC.visibility_of_element_located((By.ID, "events-empty")), "no events while the watch is off")
    # Every mount is gone from the system, as after a restart: of them, only
    # BACKUP is mounted at start-up (the others share its image, and would
    # make it one mounted elsewhere).
    open(TABLE, "w").close()
    set_watch_interval(1)
    # The setting is read within 5 s, the pass comes a second later, the page asks every 3 s.
    until(driver, lambda d: any(BACKUP in text and text.endswith(": mounted") for text in event_texts(d)),
          "the watch's event on the page", wait=20)
    assert in_table(BACKUP), "the event tells of a mount the system lacks"
    assert not in_table(DISC), "the watch mounted a mount that is not mounted at start-up"
    assert not driver.find_element(By.ID, "events-empty").is_displayed()
    first = driver.find_element(By.CSS_SELECTOR, "#events li time")
    assert first.get_attribute("datetime").endswith("Z"), first.get_attribute("datetime")
    audit(driver, "events")


STEPS = [a_failed_login_says_why, an_administrator_logs_in, an_image_mount_shows_its_status,
         a_refused_mount_point_says_why_by_the_field, a_change_without_the_csrf_token_is_refused,
         remounting_keeps_it_mounted_and_says_so, mount_all_brings_back_the_auto_mounts,
         the_list_reads_at_a_glance, check_now_and_an_edit_say_so_on_the_row,
         unmount_keeps_it_and_forget_removes_it, a_user_who_is_no_administrator_sees_only_their_own,
         failed_logins_are_limited, the_events_tell_what_the_watch_did]


def main():
    driver = browser()
    failed = 0
    try:
        for step in STEPS:
            try:
                step(driver)
                print("ok     %s" % step.__name__)
            except Exception:
                failed += 1
                print("FAILED %s" % step.__name__)
                traceback.print_exc()
                break   # the steps build on each other
    finally:
        driver.quit()
    print("%d of %d steps passed" % (STEPS.index(step) + 1 - failed, len(STEPS)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
