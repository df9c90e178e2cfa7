#!/usr/bin/python3
"""The administration page in a headless Chromium, step by step against one
zelkmountd (run-page-test.sh starts it): each step waits at most WAIT seconds
for what it expects, so a fault fails the step and never hangs it."""
import os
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
WAIT = 10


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


def until(driver, condition, what):
    # The list is drawn anew every few seconds: a row found just before a
    # redraw is gone when read, and the condition is asked again.
    try:
        return WebDriverWait(driver, WAIT, ignored_exceptions=(NoSuchElementException,
                                                               StaleElementReferenceException)).until(condition)
    except Exception as error:
        raise AssertionError("waited %d s for %s" % (WAIT, what)) from error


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


def add_image(driver, source, mount_point, at_start_up=False):
    for field, value in (("iso-source", source), ("iso-mount_point", mount_point)):
        element = driver.find_element(By.ID, field)
        element.clear()
        element.send_keys(value)
    auto = driver.find_element(By.CSS_SELECTOR, "#add-iso input[name=auto_mount]")
    if auto.is_selected() != at_start_up:
        auto.click()
    driver.find_element(By.ID, "iso-submit").click()


def status_of(driver, mount_point):
    row = row_of(driver, mount_point)
    return row.find_element(By.CSS_SELECTOR, "td.status").text if row is not None else None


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
    log_in(driver, ADMIN, "not-the-password")
    until(driver, lambda d: "wrong" in text_of(d, "login-error"), "the failed login's reason")
    assert "not-the-password" not in driver.page_source, "the password is shown again"
    assert driver.find_element(By.ID, "login-password").get_attribute("value") == ""


def an_administrator_logs_in(driver):
    log_in(driver, ADMIN, PASSWORD)
    until(driver, EC.visibility_of_element_located((By.ID, "mounts")), "the mounts after the login")
    assert ADMIN in text_of(driver, "who-name")
    assert "administrator" in text_of(driver, "who-name")
    assert driver.find_element(By.ID, "mount-all").is_displayed(), "an administrator may mount all"
    assert driver.find_element(By.ID, "privileges").is_displayed(), "an administrator sees the privileges"
    cookie = driver.get_cookie("zelkmount_session")
    assert cookie and cookie["httpOnly"] and cookie.get("sameSite") == "Strict", cookie
    assert driver.execute_script("return document.cookie") == "", "no script reads the session"


def an_image_mount_shows_its_status(driver):
    add_image(driver, IMAGE, DISC)
    until(driver, lambda d: row_of(d, DISC) is not None, "the new mount in the list")
    until(driver, lambda d: status_of(d, DISC) == "mounted", "the new mount shown as mounted")
    assert "is mounted" in text_of(driver, "notice")
    with open(SHARE + "/system/proc/mounts") as table:
        assert DISC in table.read(), "the stand-in mount program ran"


def a_refused_mount_point_says_why_by_the_field(driver):
    add_image(driver, IMAGE, SHARE + "/images")   # a folder that is not empty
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
    until(driver, lambda d: "mounted again" in text_of(d, "notice"), "the remount's outcome")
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
    assert "mounted again" in text_of(driver, "notice"), text_of(driver, "notice")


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


def unmounting_takes_it_off_the_list(driver):
    selector = 'button.umount[aria-label="Unmount %s"]' % DISC
    until(driver, EC.element_to_be_clickable((By.CSS_SELECTOR, selector)), "the unmount button")
    until(driver, lambda d: d.find_element(By.CSS_SELECTOR, selector).click() or True, "a click on the unmount button")
    until(driver, lambda d: row_of(d, DISC) is None, "the mount gone from the list")
    with open(SHARE + "/system/proc/mounts") as table:
        assert DISC not in table.read(), "the stand-in umount ran"


def a_user_who_is_no_administrator_sees_only_their_own(driver):
    add_image(driver, IMAGE, DISC)
    until(driver, lambda d: row_of(d, DISC) is not None, "the administrator's mount")
    log_out(driver)
    log_in(driver, "viewer", PASSWORD)
    until(driver, EC.visibility_of_element_located((By.ID, "mounts")), "the viewer's mounts")
    until(driver, EC.visibility_of_element_located((By.ID, "mounts-empty")), "an empty list for the viewer")
    assert row_of(driver, DISC) is None, "the viewer sees the administrator's mount"
    assert not driver.find_element(By.ID, "mount-all").is_displayed()
    assert not driver.find_element(By.ID, "privileges").is_displayed()
    log_out(driver)


def failed_logins_are_limited(driver):
    # Failures count per user name (every page client shares 127.0.0.1): the
    # administrator's failure earlier is not viewer's; five of viewer's, then the limit.
    for attempt in range(1, 7):
        log_in(driver, "viewer", "guess-%d" % attempt)
        until(driver, lambda d: text_of(d, "login-error") != "", "the answer to guess %d" % attempt)
        message = text_of(driver, "login-error")
        if "too many" in message:
            assert attempt == 6, "limited after %d failures only: %s" % (attempt - 1, message)
            assert "wait" in message, message
            return
        driver.execute_script("document.getElementById('login-error').textContent = ''")
    raise AssertionError("no limit after six failed logins")


STEPS = [a_failed_login_says_why, an_administrator_logs_in, an_image_mount_shows_its_status,
         a_refused_mount_point_says_why_by_the_field, a_change_without_the_csrf_token_is_refused,
         remounting_keeps_it_mounted_and_says_so, mount_all_brings_back_the_auto_mounts,
         unmounting_takes_it_off_the_list, a_user_who_is_no_administrator_sees_only_their_own,
         failed_logins_are_limited]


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
