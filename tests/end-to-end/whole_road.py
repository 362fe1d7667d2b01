#!/usr/bin/python3
"""The whole road of the manager, in the real installed program, driven as a person drives it.

    whole_road.py --source SOURCE_DIR --build BUILD_DIR

Starts, in a scratch folder of its own: a virtual display (Xvfb), a private D-Bus session with
an unlocked gnome-keyring and the accessibility bus, the demo service (scripts/demo-service.sh,
which installs a copy of BUILD_DIR's install tree) and that copy's program under bubblewrap with
the demo's certificate folder; the restart step ends and starts again the program and the
service over the kept demo folder. Then it walks the road through the window's accessibility tree
(AT-SPI): each step prints when it starts and when it passes; a failing step prints the texts of
every window and a screenshot's path. Every process it started ends with it, whatever happens
(it is the sub-reaper of everything below it). See docs/end-to-end.md.
"""
import argparse
import ctypes
import json
import os
import pathlib
import plistlib
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback

PRODUCT = "de.varnelaudio.varnelsynthesizer"
CARD = "Varnel Synthesizer - Vesko"
RECEIPTS = [PRODUCT + ".installer." + suffix for suffix in ("vst3", "au", "standalone", "notices")]
BUNDLES = [
    "Library/Audio/Plug-Ins/VST3/Varnel Synthesizer.vst3",
    "Library/Audio/Plug-Ins/Components/Varnel Synthesizer.component",
    "Applications/Varnel Synthesizer.app",
]
NOTICES = "Library/Application Support/Varnel Synthesizer/Third-Party"
CHECKPOINTS = "Library/Application Support/Varnel Audio/Manager/InstallerOperations"
REMOVAL = "Library/Caches/Varnel Software Manager/Removal"
KEYRING_ITEM = ["service", "de.varnelaudio.softwaremanager.oauth", "account", "auth0-refresh-token"]
# The whole road's time limit. No step has a limit of its own: each waits as long as the road
# may still take, so a loaded machine (a sanitizer build, many tests beside this one) only makes
# the road slower, and only a road that cannot go on reaches the limit, saying where it waited.
# It lies below the test's limit in tests/CMakeLists.txt, which leaves room for the failure
# report (the program's thread stacks, the logs) and the teardown.
ROAD_LIMIT = 1500.0
ROAD_DEADLINE = time.monotonic() + ROAD_LIMIT


def remaining():
    """The seconds the road may still take (at least one, so that a wait can still see its
    outcome)."""
    return max(1.0, ROAD_DEADLINE - time.monotonic())


class StepFailed(Exception):
    pass


def check(condition, what):
    if not condition:
        raise StepFailed(what)


# ---------------------------------------------------------------- processes and environment


class Scene:
    """The scratch folder, the environment and every process started for the road."""

    def __init__(self, source, build):
        self.source = source
        self.build = build
        self.scratch = pathlib.Path(tempfile.mkdtemp(prefix="varnel-end-to-end-"))
        self.home = self.scratch / "home"
        self.logs = self.scratch / "logs"
        self.demo = self.scratch / "demo"
        self.runtime = self.scratch / "runtime"
        for folder in (self.home, self.logs, self.runtime):
            folder.mkdir(mode=0o700)
        self.children = []
        self.program = None
        self.service = None
        self.screenshots = 0
        self.env = {
            key: value for key, value in os.environ.items()
            if key not in ("DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY",
                           "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "XDG_SESSION_TYPE",
                           "BROWSER", "AT_SPI_BUS_ADDRESS", "XAUTHORITY",
                           "VARNEL_TEST_KEYRING_PASSWORD", "QT_QPA_PLATFORM",
                           "QT_QUICK_BACKEND", "XDG_DATA_DIRS", "XDG_CONFIG_DIRS")
        }
        # The sanitizers' settings of the test command, also when run alone; but without
        # strict string checks: libxkbcommon-x11 copies X atom names, which have no NUL, with
        # strndup, and the strict check reads one byte past the bound (a false report, in Qt's
        # xcb start-up, before any of our code runs).
        self.env.setdefault("LSAN_OPTIONS", "suppressions=%s" % (source / "tests/lsan.supp"))
        asan = [option for option in self.env.get("ASAN_OPTIONS", "detect_leaks=1").split(":")
                if option and not option.startswith("strict_string_checks")]
        self.env["ASAN_OPTIONS"] = ":".join(asan + ["strict_string_checks=0"])
        self.env.update({
            "HOME": str(self.home),
            "XDG_RUNTIME_DIR": str(self.runtime),
            "XDG_DATA_HOME": str(self.home / ".local/share"),
            "XDG_CONFIG_HOME": str(self.home / ".config"),
            "XDG_CACHE_HOME": str(self.home / ".cache"),
            "LANG": "C.UTF-8",
            "QT_QPA_PLATFORM": "xcb",
            # Xvfb has no GPU: Qt Quick's software renderer, and no GL integration loaded (the
            # GL driver, unloaded at exit, leaves allocations LeakSanitizer cannot attribute).
            "QT_QUICK_BACKEND": "software",
            "QT_XCB_GL_INTEGRATION": "none",
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
        })

    def log(self, name):
        return open(self.logs / name, "ab")

    def start(self, name, command, **options):
        with self.log(name + ".log") as output:
            child = subprocess.Popen(command, env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=output, stderr=subprocess.STDOUT, **options)
        self.children.append((name, child))
        return child

    def run(self, name, command, **options):
        with self.log(name + ".log") as output:
            done = subprocess.run(command, env=self.env, stdout=output, stderr=subprocess.STDOUT,
                                  timeout=remaining(), check=False, **options)
        check(done.returncode == 0, "%s failed (exit %d, see %s)"
              % (name, done.returncode, self.logs / (name + ".log")))

    def read_line_from(self, name, command, what):
        """Starts a program that writes one line (an address, a display) to a pipe."""
        reading, writing = os.pipe()
        command = [part.replace("{fd}", str(writing)) for part in command]
        self.start(name, command, pass_fds=(writing,))
        os.close(writing)
        line = b""
        while not line.endswith(b"\n"):
            ready, _, _ = select.select([reading], [], [], remaining())
            chunk = os.read(reading, 4096) if ready else b""
            check(chunk, "%s wrote no %s (see %s)" % (name, what, self.logs / (name + ".log")))
            line += chunk
        os.close(reading)
        return line.decode().strip()

    def start_desktop(self):
        display = self.read_line_from(
            "xvfb", ["Xvfb", "-displayfd", "{fd}", "-screen", "0", "1280x1024x24",
                     "-nolisten", "tcp", "-noreset"], "display number")
        self.env["DISPLAY"] = ":" + display
        address = self.read_line_from(
            "dbus", ["dbus-daemon", "--session", "--nofork", "--print-address={fd}",
                     "--address=unix:path=%s/bus" % self.runtime], "bus address")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address
        # Unlocked with a password of this run only; daemonized, it is our child (sub-reaper).
        with self.log("keyring.log") as output:
            done = subprocess.run(
                ["gnome-keyring-daemon", "--unlock", "--components=secrets", "--daemonize"],
                input=b"varnel-end-to-end", env=self.env, stdout=output,
                stderr=subprocess.STDOUT, timeout=remaining(), check=False)
        check(done.returncode == 0, "gnome-keyring-daemon did not start")
        # The accessibility bus is started by D-Bus activation when the program or the driver
        # first asks for it; as the bus's child it ends with it (or as our orphan).
        os.environ.update(self.env)

    def start_demo(self):
        self.start_service()
        self.program_path = self.demo / "install/bin/varnel-software-manager"
        self.trust = self.demo / "certificates"
        self.register_browser()
        # The callback scheme's desktop entry, as the run command makes it.
        self.run("register-desktop-entry", ["bash", str(self.source /
                 "scripts/register-desktop-entry.sh"), str(self.program_path)])

    def start_service(self):
        """The demo over its folder (scripts/demo-service.sh), as the run command starts it:
        ready once the service has written the copy's property list, which is then newer than
        this start (the last start's, and the shipped one the install puts there for a moment,
        are older)."""
        marker = self.scratch / "demo-start"
        marker.touch()
        started = marker.stat().st_mtime_ns
        self.service = self.start(
            "demo-service", ["bash", str(self.source / "scripts/demo-service.sh"),
                             str(self.build), str(self.demo)])
        info = self.demo / "install/share/varnel-software-manager/Info.plist"

        def written():
            try:
                return info.stat().st_mtime_ns > started
            except FileNotFoundError:
                return False
        wait_for("the demo service's property list",
                 lambda: written() or self.service.poll() is not None)
        check(self.service.poll() is None, "the demo service ended (see %s)"
              % (self.logs / "demo-service.log"))

    def stop_service(self):
        self.service.terminate()
        status = self.service.wait(timeout=remaining())
        check(status == 0, "the demo service exited with %d (see %s)"
              % (status, self.logs / "demo-service.log"))

    def register_browser(self):
        """Our stand-in browser, the desktop's handler of https URLs in this home."""
        self.browser_log = self.logs / "browser.log"
        parts = [sys.executable, str(self.source / "tests/end-to-end/browser.py"), "--trust",
                 str(self.trust / "varnel-demo-ca.pem"), "--log", str(self.browser_log)]
        check(all(part.replace("/", "").replace("-", "").replace(".", "").replace("_", "")
                  .isalnum() for part in parts), "the scratch path needs quoting: %s" % parts)
        applications = self.home / ".local/share/applications"
        applications.mkdir(parents=True, exist_ok=True)
        (applications / "varnel-end-to-end-browser.desktop").write_text(
            "[Desktop Entry]\nType=Application\nName=End-to-end browser\nNoDisplay=true\n"
            "Exec=%s %%u\nMimeType=x-scheme-handler/https;\n" % " ".join(parts))
        self.run("register-browser", ["xdg-mime", "default", "varnel-end-to-end-browser.desktop",
                                      "x-scheme-handler/https"])

    def start_program(self):
        self.program = self.start(
            "program", ["bwrap", "--dev-bind", "/", "/", "--bind", str(self.trust),
                        "/etc/ssl/certs", "--die-with-parent", "--", str(self.program_path)])

    def screenshot(self):
        self.screenshots += 1
        path = self.logs / ("screen-%d.xwd" % self.screenshots)
        try:
            subprocess.run(["xwd", "-root", "-silent", "-out", str(path)], env=self.env,
                           timeout=60, check=True)
            return path
        except (OSError, subprocess.SubprocessError) as error:
            return "no screenshot (%s)" % error

    def print_program_stacks(self):
        """Where a program that does not answer is: each thread's stack, through gdb."""
        if shutil.which("gdb") is None:
            return
        for pid in own_descendants():
            try:
                executable = os.readlink("/proc/%d/exe" % pid)
            except OSError:
                continue
            if executable.endswith("/varnel-software-manager"):
                done = subprocess.run(["gdb", "-p", str(pid), "-batch", "-nx",
                                       "-ex", "thread apply all bt"],
                                      capture_output=True, text=True, timeout=120, check=False)
                print("---- the threads of the program (pid %d)\n%s" % (pid, done.stdout),
                      flush=True)

    def stop_all(self):
        """Ends every process below this one: the ones it started, then any they left."""
        for _, child in reversed(self.children):
            if child.poll() is None:
                child.terminate()
                try:
                    child.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    child.kill()
                    child.wait()
        # Orphans come to us (sub-reaper): asked to end for five seconds, then killed.
        for attempt in range(50):
            orphans = own_children()
            if not orphans:
                break
            for pid in orphans:
                try:
                    os.kill(pid, signal.SIGTERM if attempt < 25 else signal.SIGKILL)
                except ProcessLookupError:
                    pass
            reap(0.2)
        reap(0)


def living_parents():
    """Each living process's parent: {pid: parent pid}."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry, "rb") as stat:
                fields = stat.read().rsplit(b")", 1)[1].split()
        except OSError:
            continue
        if fields[0] != b"Z":
            parents[int(entry)] = int(fields[1])
    return parents


def own_children():
    me = os.getpid()
    return [pid for pid, parent in living_parents().items() if parent == me]


def own_descendants():
    parents = living_parents()
    found, level = [], [os.getpid()]
    while level:
        level = [pid for pid, parent in parents.items() if parent in level]
        found += level
    return found


def reap(wait_seconds):
    deadline = time.monotonic() + wait_seconds
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            if time.monotonic() >= deadline:
                return
            time.sleep(0.05)


def become_subreaper():
    libc = ctypes.CDLL(None, use_errno=True)
    PR_SET_CHILD_SUBREAPER = 36
    check(libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0, "prctl(PR_SET_CHILD_SUBREAPER)")


def wait_for(what, predicate):
    """Polls until predicate() gives something true, and returns it."""
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > ROAD_DEADLINE:
            raise StepFailed("the road's time limit ran out while waiting for " + what)
        time.sleep(0.2)


# ---------------------------------------------------------------- the accessibility tree


class Screen:
    """The applications on the accessibility bus, read without libatspi's cache (nothing runs
    an event loop here to keep a cache current)."""

    def __init__(self, env):
        self.env = env
        import pyatspi  # after the environment names our buses
        from gi.repository import Atspi
        self.pyatspi = pyatspi
        self.Atspi = Atspi

    def applications(self):
        """(application, name) of everything on the bus."""
        desktop = self.pyatspi.Registry.getDesktop(0)
        found = []
        for index in range(desktop.childCount):
            try:
                app = desktop.getChildAtIndex(index)
                if app is not None:
                    app.set_cache_mask(self.Atspi.Cache.NONE)
                    found.append((app, app.name))
            except Exception:  # an application that just went away
                continue
        return found

    def application(self, name):
        return next((app for app, app_name in self.applications() if app_name == name), None)

    def nodes(self, root):
        """Every showing node below root: (node, role name, name, states)."""
        found = []
        stack = [root]
        while stack:
            node = stack.pop()
            try:
                states = node.getState()
                if node is not root and not states.contains(self.pyatspi.STATE_SHOWING):
                    continue
                found.append((node, node.getRoleName(), node.name or "", states))
                count = node.childCount
                stack.extend(reversed([node.getChildAtIndex(i) for i in range(count)]))
            except Exception:  # a node that went away while we read it
                continue
        return found

    def texts(self, root):
        return [name for _, _, name, _ in self.nodes(root) if name]

    def find(self, root, role, name, enabled=None, focused=None):
        for node, role_name, node_name, states in self.nodes(root):
            if role_name != role or node_name != name:
                continue
            if enabled is not None and states.contains(self.pyatspi.STATE_ENABLED) != enabled:
                continue
            if focused is not None and states.contains(self.pyatspi.STATE_FOCUSED) != focused:
                continue
            return node
        return None

    def click(self, node, what):
        """A person's click in the middle of what the node shows: the tree finds, the mouse
        presses, so only what really shows and is not covered can be pressed."""
        box = node.queryComponent().getExtents(self.pyatspi.DESKTOP_COORDS)
        check(box.width > 0 and box.height > 0, "%s has no area on the screen" % what)
        x, y = box.x + box.width // 2, box.y + box.height // 2
        done = subprocess.run(["xdotool", "mousemove", "--sync", str(x), str(y), "click", "1"],
                              env=self.env, timeout=remaining(), check=False)
        check(done.returncode == 0, "xdotool could not click %s" % what)

    def type_key(self, key):
        """A person's key press, to the window that has the keyboard focus."""
        done = subprocess.run(["xdotool", "key", "--clearmodifiers", key], env=self.env,
                              timeout=remaining(), check=False)
        check(done.returncode == 0, "xdotool could not type %s" % key)

    def dump(self):
        lines = []
        for app, name in self.applications():
            try:
                lines.append("application %r" % name)
                for node, role, name, states in self.nodes(app):
                    marks = [mark for state, mark in ((self.pyatspi.STATE_ENABLED, "enabled"),
                             (self.pyatspi.STATE_CHECKED, "checked"),
                             (self.pyatspi.STATE_FOCUSED, "focused"))
                             if states.contains(state)]
                    text = ""
                    try:
                        if role in ("text", "entry"):
                            text = " text=%r" % node.queryText().getText(0, -1)
                    except Exception:
                        pass
                    lines.append("  %s %r%s%s" % (role, name, text,
                                 " [%s]" % ",".join(marks) if marks else ""))
            except Exception as error:
                lines.append("  (unreadable: %s)" % error)
        return "\n".join(lines)


# ---------------------------------------------------------------- the road


class Road:
    def __init__(self, scene):
        self.scene = scene
        self.screen = Screen(scene.env)
        self.home = scene.home

    # --- the manager's window

    def manager(self):
        return wait_for("the manager on the accessibility bus",
                        lambda: self.screen.application("varnel-software-manager"))

    def shows(self, *names):
        texts = set(self.screen.texts(self.manager()))
        return all(name in texts for name in names)

    def wait_shows(self, *names):
        wait_for("the window to show %s" % (names,), lambda: self.shows(*names))

    def button(self, name, root=None, role="push button"):
        root = root or self.manager()
        return wait_for("an enabled %s %r" % (role, name),
                        lambda: self.screen.find(root, role, name, enabled=True))

    def press(self, name, root=None):
        self.screen.click(self.button(name, root), name)

    def card_texts(self):
        app = self.manager()
        for node, role, name, _ in self.screen.nodes(app):
            if name == CARD and role in ("grouping", "panel", "filler"):
                return self.screen.texts(node)
        return []

    def wait_card(self, *names):
        return wait_for("the card to show %s" % (names,),
                        lambda: all(name in self.card_texts() for name in names))

    # --- the stand-in Installer's window

    def installer_window(self):
        def find():
            app = self.screen.application("Installer")
            return app if app is not None and "Installieren" in self.screen.texts(app) else None
        return wait_for("the Installer's window", find)

    def install_through_installer(self, version, install_title):
        installer = self.installer_window()
        self.check_locked(install_title)
        # A person reads the window before pressing: the receipts then carry a later second than
        # the one in which the manager opened the Installer, and only such receipts are fresh
        # evidence of the install (their times are whole seconds).
        shown = time.time()
        wait_for("the second after the Installer's window appeared",
                 lambda: int(time.time()) > int(shown))
        wait_for("the Installer to show version %s" % version,
                 lambda: "Varnel Synthesizer " + version in self.screen.texts(installer))
        for box in ("VST3", "Audio Unit", "Standalone"):
            node = self.screen.find(installer, "check box", box)
            check(node is not None, "the Installer offers no %s" % box)
            check(node.getState().contains(self.screen.pyatspi.STATE_CHECKED),
                  "%s is not chosen at the start" % box)
        self.press("Installieren", installer)
        self.press("Schließen", installer)
        wait_for("the Installer to end", lambda: self.screen.application("Installer") is None)

    def check_locked(self, install_title):
        """While the Installer is awaited the window's actions are locked: assistive technology
        reads those buttons as disabled, so the search for an enabled button passes them by."""
        manager = self.manager()
        locked = ("Aktualisieren", "Abmelden", install_title, "Entfernen")
        wait_for("%s to be read as disabled" % (locked,),
                 lambda: all(self.screen.find(manager, "push button", name, enabled=False)
                             and not self.screen.find(manager, "push button", name, enabled=True)
                             for name in locked))

    def confirm_installation(self):
        self.press("Installation prüfen")
        self.wait_card("Installation erkannt")
        # The panel has done its work; a person closes it.
        self.press("Schließen", self.card_node())
        wait_for("the activity panel to close",
                 lambda: "Installation erkannt" not in self.card_texts())

    def card_node(self):
        for node, role, name, _ in self.screen.nodes(self.manager()):
            if name == CARD and role in ("grouping", "panel", "filler"):
                return node
        raise StepFailed("no card")

    # --- files

    def bundle_versions(self):
        versions = set()
        for bundle in BUNDLES:
            path = self.home / bundle / "Contents/Info.plist"
            check(path.is_file(), "missing " + str(path))
            with open(path, "rb") as stream:
                versions.add(plistlib.load(stream)["CFBundleShortVersionString"])
        return versions

    def check_installed(self, version):
        check(self.bundle_versions() == {version},
              "the bundles hold %s, not %s" % (self.bundle_versions(), version))
        check((self.home / NOTICES).is_dir(), "the notices are missing")
        for receipt in RECEIPTS:
            path = self.home / "Library/Receipts" / (receipt + ".plist")
            check(path.is_file(), "missing receipt " + str(path))
            with open(path, "rb") as stream:
                check(plistlib.load(stream)["pkg-version"] == version,
                      "receipt %s is not of %s" % (receipt, version))
        checkpoints = self.home / CHECKPOINTS
        # Beside the checkpoints lives the store's lock file, which stays.
        left = list(checkpoints.glob("*.json")) if checkpoints.exists() else []
        check(not left, "pending-install checkpoints left: %s" % left)

    def keyring_item(self):
        done = subprocess.run(["secret-tool", "lookup", *KEYRING_ITEM], env=self.scene.env,
                              capture_output=True, timeout=remaining(), check=False)
        return done.stdout if done.returncode == 0 else None

    # --- the steps

    def start(self):
        self.scene.start_program()
        self.wait_shows("Willkommen", "Anmelden")
        check(self.screen.find(self.manager(), "heading", "Willkommen") is not None,
              "the card's title is not read as a heading")
        check(self.keyring_item() is None, "a refresh token before the first sign-in")

    def update_check_from_the_keyboard(self):
        """The menu without the mouse: F10 opens it with its first command current, Down moves to
        the update check, Return runs it. The demo offers the manager's own version."""
        manager = self.manager()
        focus_window(self.scene.env["DISPLAY"])
        wait_for("the window to have the keyboard focus",
                 lambda: any(role == "frame" and name == "Varnel Software Manager"
                             and states.contains(self.screen.pyatspi.STATE_ACTIVE)
                             for _, role, name, states in self.screen.nodes(manager)))
        for key, current in (("F10", "Drittanbieter-Lizenzen…"),
                             ("Down", "Nach Updates suchen...")):
            self.screen.type_key(key)
            wait_for("the menu's current command %r" % current,
                     lambda: self.screen.find(manager, "menu item", current, focused=True))
        self.screen.type_key("Return")
        self.wait_shows("Der Manager ist auf dem neuesten Stand.")
        self.press("Schließen")
        wait_for("the message box to close",
                 lambda: not self.shows("Der Manager ist auf dem neuesten Stand."))

    def sign_in(self):
        self.press("Anmelden")
        self.wait_shows("Meine Produkte")
        check(self.screen.find(self.manager(), "heading", "Meine Produkte") is not None,
              "the library's title is not read as a heading")
        self.wait_card(CARD, "Noch nicht installiert", "Version 1.0.0", "Installieren")
        log = self.scene.browser_log.read_text()
        check("open https://" in log and "status 302 location de.varnelaudio.softwaremanager://"
              in log and "xdg-open exit 0" in log, "the browser did not hand over: " + log)
        check(self.keyring_item(), "no refresh token in the keyring after the sign-in")

    def install(self):
        self.press("Installieren", self.card_node())
        self.install_through_installer("1.0.0", "Installieren")
        self.confirm_installation()
        self.wait_card("Version 1.0.0 installiert", "1.0.0 · aktuell", "Reparieren",
                       "VST3: installiert", "Audio Unit: installiert", "Standalone: installiert")
        self.check_installed("1.0.0")

    def update(self):
        self.scene.service.send_signal(signal.SIGUSR1)
        # A person asks the window to look again.
        self.press("Aktualisieren")
        self.wait_card("Update auf 1.1.0", "Update installieren")
        self.press("Update installieren", self.card_node())
        self.install_through_installer("1.1.0", "Update installieren")
        self.confirm_installation()
        self.wait_card("Version 1.1.0 installiert", "1.1.0 · aktuell", "Reparieren")
        self.check_installed("1.1.0")

    def repair(self):
        # Damage what a person might lose: the VST3 bundle goes, the card offers the repair.
        shutil.rmtree(self.home / BUNDLES[0])
        self.press("Aktualisieren")
        self.wait_card("VST3: fehlt, zuvor installiert", "1.1.0 · Reparatur verfügbar")
        self.press("Reparieren", self.card_node())
        self.install_through_installer("1.1.0", "Reparieren")
        self.confirm_installation()
        self.wait_card("Version 1.1.0 installiert", "VST3: installiert", "Reparieren")
        self.check_installed("1.1.0")

    def removal_blocked(self):
        hosts = self.scene.scratch / "hosts"
        hosts.mkdir(exist_ok=True)
        shutil.copy("/bin/sleep", hosts / "REAPER")
        host = self.scene.start("host", [str(hosts / "REAPER"), "3600"])
        self.press("Entfernen", self.card_node())

        def blocker_message():
            return [text for text in self.screen.texts(self.manager()) if "REAPER" in text]
        message = wait_for("the window to name the blocking host", blocker_message)
        print("    the window says: %s" % message, flush=True)
        self.press("OK")
        wait_for("the alert to close", lambda: not blocker_message())
        check(self.bundle_versions() == {"1.1.0"}, "a blocked removal touched the bundles")
        host.terminate()
        host.wait(timeout=remaining())

        self.press("Entfernen", self.card_node())
        self.press("Produkt entfernen")
        self.wait_shows("Das Produkt wurde entfernt. Eigene Presets bleiben erhalten.")
        self.wait_card("Noch nicht installiert", "Installieren")
        for path in BUNDLES + [NOTICES]:
            check(not (self.home / path).exists(), "still present: " + path)
        removal = self.home / REMOVAL
        left = list(removal.iterdir()) if removal.exists() else []
        check(not left, "left in the removal's quarantine: %s" % left)

    def export_diagnostics(self):
        target = self.home / "Diagnose-Ende-zu-Ende.json"
        self.press("Support-Diagnose exportieren")

        def panel():
            app = self.manager()
            for node, role, name, _ in self.screen.nodes(app):
                if role in ("dialog", "frame") and name == "Support-Diagnose exportieren":
                    return node
            return None
        dialog = wait_for("the save panel", panel)
        field = None
        for node, role, _, _ in self.screen.nodes(dialog):
            if role == "text" and node.getState().contains(self.screen.pyatspi.STATE_EDITABLE):
                if "Varnel-Software-Manager-Diagnose.json" in node.queryText().getText(0, -1):
                    field = node
        check(field is not None, "the save panel has no file name field with the proposed name")
        check(field.queryEditableText().setTextContents(str(target)), "could not set the name")
        save = None
        for node, role, name, states in self.screen.nodes(dialog):
            if role == "push button" and name in ("Save", "Speichern", "&Save"):
                save = node
        check(save is not None, "the save panel has no Save button")
        self.screen.click(save, "Save")
        wait_for("the diagnostics file", lambda: target.is_file() and panel() is None)
        report = json.loads(target.read_text(encoding="utf-8"))
        print("    diagnostics: %s" % json.dumps(report, ensure_ascii=False), flush=True)
        check(report.get("schema") == "varnel-manager-support-diagnostics/v1", "another schema")
        products = report.get("products")
        check(isinstance(products, list) and len(products) == 1, "not the one product")
        # What the window shows at this point: removed, the newer release verified.
        product = products[0]
        check(product.get("product_id") == PRODUCT, "another product")
        check(product.get("installation_state") == "not_installed"
              and product.get("present_components") == [], "not the removed product")
        check(product.get("release", {}).get("lookup_state") == "verified"
              and product["release"].get("available_version") == "1.1.0",
              "not the verified release 1.1.0")

    def restart_restores(self):
        # The whole demo ends and starts again, as when its window is closed and the run command
        # is given again: the program, then the service, which keeps its authority, keys,
        # sign-ins and releases in the demo folder.
        self.quit_program()
        self.scene.stop_service()
        self.scene.start_service()
        self.scene.start_program()
        self.wait_shows("Meine Produkte")
        # The release published before the restart is still the latest.
        self.wait_card(CARD, "Noch nicht installiert", "Version 1.1.0")
        log = self.scene.browser_log.read_text()
        check(log.count("open https://") == 1, "the restart went through the browser: " + log)

    def sign_out(self):
        self.press("Abmelden")
        self.wait_shows("Willkommen", "Anmelden")
        check(self.keyring_item() is None, "the refresh token is still in the keyring")
        self.quit_program()

    def quit_program(self):
        # Now and then (about one run in ten under load, only after a sign-out so far) the
        # first close request leaves the window open and the program idle in its event loop;
        # a second one closes it. The cause is not known yet (docs/end-to-end.md): the road
        # says so and asks again, as a person would click the close button again.
        display = self.scene.env["DISPLAY"]
        if not close_window(display, 60):
            print("    the window stayed open a minute after the close request; asking again",
                  flush=True)
            check(close_window(display, remaining()), "the window stays open when asked to close")
        status = self.scene.program.wait(timeout=remaining())
        check(status == 0, "the program exited with %d (see %s)"
              % (status, self.scene.logs / "program.log"))


def manager_window(connection):
    """The program's one window on the screen."""
    from Xlib import X, error
    windows = []
    for window in connection.screen().root.query_tree().children:
        try:
            name = window.get_wm_name()
            attributes = window.get_attributes()
        except error.XError:
            continue
        if name == "Varnel Software Manager" and attributes.map_state == X.IsViewable:
            windows.append(window)
    check(len(windows) == 1, "found %d manager windows" % len(windows))
    return windows[0]


def focus_window(display):
    """The keyboard focus to the program's window, as a person's click on it gives it (there is
    no window manager to do it)."""
    from Xlib import X, display as xdisplay
    connection = xdisplay.Display(display)
    try:
        manager_window(connection).set_input_focus(X.RevertToParent, X.CurrentTime)
        connection.sync()
    finally:
        connection.close()


def close_window(display, timeout):
    """What a window manager's close button does: WM_DELETE_WINDOW to the program's window.
    Tells whether the window was gone from the screen within timeout seconds."""
    from Xlib import X, display as xdisplay, error, protocol
    connection = xdisplay.Display(display)
    try:
        window = manager_window(connection)
        event = protocol.event.ClientMessage(
            window=window, client_type=connection.intern_atom("WM_PROTOCOLS"),
            data=(32, [connection.intern_atom("WM_DELETE_WINDOW"), X.CurrentTime, 0, 0, 0]))
        window.send_event(event)
        connection.flush()

        def gone():
            try:
                return window.get_attributes().map_state != X.IsViewable
            except error.XError:  # destroyed
                return True
        deadline = time.monotonic() + timeout
        while not gone():
            if time.monotonic() > deadline:
                return False
            time.sleep(0.2)
        return True
    finally:
        connection.close()


STEPS = [
    ("start", Road.start),
    ("update check from the keyboard", Road.update_check_from_the_keyboard),
    ("sign in", Road.sign_in),
    ("install", Road.install),
    ("update", Road.update),
    ("repair", Road.repair),
    ("removal blocked, then removal", Road.removal_blocked),
    ("export diagnostics", Road.export_diagnostics),
    ("restart of the demo restores the session", Road.restart_restores),
    ("sign out", Road.sign_out),
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True, type=pathlib.Path)
    parser.add_argument("--build", required=True, type=pathlib.Path)
    parser.add_argument("--keep", action="store_true", help="keep the scratch folder")
    arguments = parser.parse_args()

    become_subreaper()
    scene = Scene(arguments.source.resolve(), arguments.build.resolve())
    print("scratch folder: %s" % scene.scratch, flush=True)
    failed = True
    step = "set-up"
    road = None
    try:
        scene.start_desktop()
        scene.start_demo()
        road = Road(scene)
        for number, (step, run) in enumerate(STEPS, 1):
            print("step %d, %s: starting" % (number, step), flush=True)
            run(road)
            print("step %d, %s: passed" % (number, step), flush=True)
        failed = False
    except Exception as error:
        print("FAILED in %s: %s" % (step, error), flush=True)
        traceback.print_exc()
        if road is not None:
            try:
                print("the windows' texts:\n" + road.screen.dump(), flush=True)
            except Exception as dump_error:
                print("the windows could not be read: %s" % dump_error)
        if "DISPLAY" in scene.env:
            print("screenshot: %s" % scene.screenshot(), flush=True)
        scene.print_program_stacks()
        for log in sorted(scene.logs.glob("*.log")):
            print("---- %s (last lines)" % log.name)
            print("\n".join(log.read_text(errors="replace").splitlines()[-40:]), flush=True)
    finally:
        scene.stop_all()
        if failed or arguments.keep:
            print("logs kept in %s" % scene.logs, flush=True)
        else:
            shutil.rmtree(scene.scratch, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
