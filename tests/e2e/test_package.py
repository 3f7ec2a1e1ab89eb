"""The Debian package: built by scripts/package (or taken from VORLAN_DEB),
installed into this machine with apt-get, checked as installed, removed and
purged again. The module holds the end-to-end lock while the package is
installed, because other tests ask dpkg whether it is there; it purges the
package on every way out.
"""

import json
import os
import re
import shutil
import stat
import subprocess
from pathlib import Path

import pytest

from harness import TEST_USER, e2e_lock, ensure_account, harness_for
from lab.client_setup import BASE_PATH

# Installs and removes the package machine-wide (the version request and every
# connect read the package database): alone.
pytestmark = pytest.mark.serial

ROOT = Path(__file__).resolve().parents[2]
PACKAGE = "vorlan-sase"
PROGRAM = "/usr/bin/vorlan-sase"
SETTINGS = "/etc/vorlan-sase/settings.json"
MANUAL = "/usr/share/man/man8/vorlan-sase.8.gz"
COMPLETION = "/usr/share/bash-completion/completions/vorlan-sase"
ZSH_COMPLETION = "/usr/share/zsh/vendor-completions/_vorlan-sase"
FISH_COMPLETION = "/usr/share/fish/vendor_completions.d/vorlan-sase.fish"
STORED_DEVICE = "VC1000A1"
ENV = {"PATH": BASE_PATH, "LANG": "C.UTF-8", "DEBIAN_FRONTEND": "noninteractive"}


def run(argv, **kw):
    kw.setdefault("timeout", 300)
    return subprocess.run(argv, capture_output=True, text=True, env=ENV, **kw)


def package_state():
    """dpkg's status word of the package, or None when dpkg knows nothing of it."""
    res = run(["dpkg-query", "-W", "-f=${db:Status-Status}", PACKAGE])
    return res.stdout.strip() if res.returncode == 0 and res.stdout.strip() != "not-installed" else None


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"^project\(vorlan-sase VERSION ([\d.]+)", text, re.M).group(1)


@pytest.fixture(scope="module")
def installed(deb):
    with e2e_lock():
        if package_state() is not None or os.path.lexists(os.path.dirname(SETTINGS)):
            pytest.skip("%s or %s is already on this machine: not touching it (purge it to run this test)"
                        % (PACKAGE, os.path.dirname(SETTINGS)))
        try:
            res = run(["apt-get", "install", "-y", "-q", "--no-install-recommends", deb])
            assert res.returncode == 0, res.stdout + res.stderr
            yield deb
        finally:
            run(["dpkg", "--purge", PACKAGE])
            assert package_state() is None, "the package is still installed"


@pytest.fixture
def harness(installed, settings):
    # The installed program, not VORLAN_BIN: the conftest's account fixture
    # would skip without that variable.
    with harness_for(PROGRAM, ensure_account(TEST_USER), settings) as h:
        yield h
    h.wipe()


def field(deb, name):
    return run(["dpkg-deb", "-f", deb, name]).stdout.rstrip("\n")


def test_version_request_prints_the_description_with_the_version(installed):
    version = field(installed, "Version")
    assert version == project_version()
    summary = field(installed, "Description").splitlines()[0]
    # One hyphen, where "version X -" reads naturally.
    assert summary.count("-") == 1 and " - " in summary
    res = run([PROGRAM, "-v"])
    assert res.returncode == 0
    assert res.stdout == " " + summary.replace("-", "version %s -" % version) + "\n"


def test_files_of_the_package(installed):
    listed = set(run(["dpkg", "-L", PACKAGE]).stdout.split())
    assert {PROGRAM, SETTINGS, MANUAL, COMPLETION, ZSH_COMPLETION, FISH_COMPLETION,
            "/usr/share/doc/vorlan-sase/copyright"} <= listed
    assert run(["man", "-w", PACKAGE]).stdout.strip() == MANUAL
    depends = field(installed, "Depends")
    assert all(name in depends for name in ("openvpn", "libcurl4", "libnice10", "libssl3"))
    # routes, addresses and processes are read by the program itself
    assert not any(name in depends for name in ("iproute2", "procps"))


def test_modules_are_root_owned_in_the_package_library_directory(installed):
    modules = sorted(p for p in run(["dpkg", "-L", PACKAGE]).stdout.split() if p.endswith(".so"))
    assert [os.path.basename(p) for p in modules] == ["vorlan-sase-crypto.so", "vorlan-sase-https.so",
                                                      "vorlan-sase-ice.so"]
    directory = os.path.dirname(modules[0])
    assert re.fullmatch(r"/usr/lib/[a-z0-9_-]+/vorlan-sase", directory), directory
    for path in [directory, os.path.dirname(directory)] + modules:
        st = os.lstat(path)
        assert (st.st_uid, st.st_gid) == (0, 0), path
        assert not stat.S_IMODE(st.st_mode) & 0o022, path


def test_installed_program_loads_its_modules_only_for_the_gateway(harness):
    status = harness.run_client(["-s"], env_extra={"VORLAN_SASE_SETTINGS": "", "LD_DEBUG": "libs"})
    assert status.returncode == 0, status.stdout
    assert "calling init:" in status.stderr
    assert not re.search(r"vorlan-sase-(https|ice)\.so|libcurl|libnice|libglib", status.stderr)
    connect = harness.run_client(["-c", "-u", "alice", "-p", "x", "-g", "127.0.0.1:9",
                                  "-o", "127.0.0.1:8743", "-l", "c"], env_extra={"LD_DEBUG": "libs"})
    assert "Failed to communicate with Vorlan SASE cloud (https://127.0.0.1:9)" in connect.stdout
    # The loader names a module by the descriptor it was loaded through; the run's trace by its path.
    assert re.search(r"loaded the program module /usr/lib/[a-z0-9_-]+/vorlan-sase/vorlan-sase-https\.so",
                     connect.stdout)
    assert "libcurl" in connect.stderr


def test_dns_script_is_root_owned_and_resolver_managers_are_only_suggested(installed):
    script = "/usr/lib/vorlan-sase/update-dns"
    assert script in run(["dpkg", "-L", PACKAGE]).stdout.split()
    for path in (script, os.path.dirname(script)):
        st = os.lstat(path)
        assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (0, 0, 0o755), path
    # A recommended manager would be installed by default and switch the
    # resolver of a NetworkManager system.
    assert "systemd-resolved | resolvconf | openresolv" in field(installed, "Suggests")
    assert "resolv" not in field(installed, "Recommends") + field(installed, "Depends")


def test_watcher_unit_passes_systemd_analyze(installed, tmp_path):
    unit = "/lib/systemd/system/vorlan-sase@.service"
    assert unit in run(["dpkg", "-L", PACKAGE]).stdout.split()
    # An instance of the template: the user name.
    instance = tmp_path / ("vorlan-sase@%s.service" % TEST_USER)
    instance.symlink_to(unit)
    res = run(["systemd-analyze", "verify", str(instance)])
    assert res.returncode == 0, res.stdout + res.stderr
    assert res.stderr == "", res.stderr


def test_watcher_unit_is_hardened(installed, tmp_path):
    instance = tmp_path / ("vorlan-sase@%s.service" % TEST_USER)
    instance.symlink_to("/lib/systemd/system/vorlan-sase@.service")
    res = run(["systemd-analyze", "security", "--offline=yes", "--no-pager", str(instance)])
    found = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", res.stdout)
    assert found, res.stdout + res.stderr
    # 9.6 before it was hardened; "OK" below 5.
    assert float(found.group(1)) <= 5.0, res.stdout


def test_settings_are_a_root_only_conffile_with_empty_values(installed):
    conffiles = run(["dpkg-query", "-W", "-f=${Conffiles}", PACKAGE]).stdout
    assert SETTINGS in conffiles.split()
    st = os.lstat(SETTINGS)
    assert stat.S_ISREG(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o600
    assert (st.st_uid, st.st_gid) == (0, 0)
    data = json.loads(Path(SETTINGS).read_text())
    assert data == {"applicationToken": "",
                    "secretKeys": {"production": "", "QA": "", "development": ""},
                    "caBundle": ""}


def test_empty_settings_name_the_file_and_the_value(harness):
    res = harness.run_client(["-c", "-u", "alice", "-p", "x", "-g", "127.0.0.1:9",
                              "-o", "127.0.0.1:8743"], env_extra={"VORLAN_SASE_SETTINGS": ""})
    assert res.returncode == 1
    line = res.stdout.strip().splitlines()[-1]
    assert SETTINGS in line
    assert '"secretKeys"' in line or '"applicationToken"' in line


def test_status_through_sudo_works(harness):
    # with the settings as the package installs them: a status needs no key text
    res = harness.run_client(["-s"], env_extra={"VORLAN_SASE_SETTINGS": ""})
    assert res.returncode == 0, res.stdout
    assert res.stdout.startswith("\nVorlan SASE Client STATUS\n\tNot connected\n")


@pytest.mark.parametrize("words, offered", [
    (["--st"], ["--status"]),
    (["-"], ["--help", "--connect", "--disconnect", "--status", "--clear", "--version", "--check",
             "--username", "--password", "--read-password", "--target", "--remember", "--gateway",
             "--trelvpnserver", "--batch"]),
    (["-c", "--u"], ["--username"]),
    (["--connect", "-t", "VC1", "--re"], ["--read-password", "--remember", "--relay"]),
    (["-s", "--"], ["--json", "--batch"]),
    (["--check", "--j"], ["--json"]),
    (["-c", "--j"], []),
    (["-c", "--w"], ["--watch"]),
    (["-c", "--rel"], ["--relay"]),
    (["-d", "--"], ["--batch"]),
    (["-v", "--"], []),
    (["-c", "--relay", "--re"], ["--read-password", "--remember"]),
    (["-c", "-x", "-f", "-", "-b", "--re"], ["--remember"]),
    (["-c", "-l", ""], ["console", "file", "c", "f"]),
    (["-c", "--env", "Q"], ["QA"]),
    (["-c", "-u", ""], []),
    # nothing twice, in its long or its short form
    (["-c", "-u", "bob", "--u"], []),
    (["-c", "--username=bob", "--u"], []),
    (["--connect", "--remember", "-w", "-t", "VC1", "--"],
     ["--username", "--password", "--read-password", "--gateway", "--trelvpnserver", "--batch", "--relay"]),
    (["-s", "-j", "--"], ["--batch"]),
    (["-s", "-j", "-b", "--"], []),
    # the device the last connect stored
    (["-c", "-t", ""], [STORED_DEVICE]),
    (["-c", "--target", "vc"], []),
    (["-c", "--target", "VC1"], [STORED_DEVICE]),
])
def test_bash_completion(installed, home_with_a_stored_device, words, offered):
    if not os.path.isfile("/usr/share/bash-completion/bash_completion"):
        pytest.skip("bash-completion is not installed")
    script = ('source /usr/share/bash-completion/bash_completion; source %s; '
              'COMP_WORDS=(vorlan-sase "$@"); COMP_CWORD=$#; COMP_LINE="vorlan-sase $*"; '
              'COMP_POINT=${#COMP_LINE}; _vorlan_sase; printf "%%s\\n" "${COMPREPLY[@]}"' % COMPLETION)
    res = subprocess.run(["bash", "-c", script, "complete"] + words, capture_output=True, text=True,
                         env=dict(ENV, HOME=home_with_a_stored_device), timeout=60)
    assert res.returncode == 0, res.stderr
    assert res.stdout.split() == offered


@pytest.fixture
def home_with_a_stored_device(tmp_path):
    """A home whose config.json stores a device, in the program's layout."""
    config = tmp_path / ".config" / "vorlan-sase" / "config.json"
    config.parent.mkdir(parents=True)
    config.write_text(json.dumps({"rememberMe": False, "connectTo": {
        "VC_id": "vc-101", "VCName": "Head Office", "SerialNum": STORED_DEVICE, "conType": "VPNUser"},
        "env": "QA"}, indent=4))
    return str(tmp_path)


@pytest.mark.parametrize("line, offered", [
    ("vorlan-sase --st", ["--status"]),
    ("vorlan-sase -c --us", ["--username"]),
    ("vorlan-sase -c --username bob --us", []),
    ("vorlan-sase -s --j", ["--json"]),
    ("vorlan-sase -s -j --j", []),
    ("vorlan-sase -c -t ", [STORED_DEVICE]),
    ("vorlan-sase -c --env Q", ["QA"]),
    ("vorlan-sase -s --b", ["--batch"]),
    ("vorlan-sase -c --rel", ["--relay"]),
])
def test_fish_completion(installed, home_with_a_stored_device, line, offered):
    if not shutil.which("fish"):
        pytest.skip("fish is not installed")
    res = subprocess.run(["fish", "--no-config", "-c", "source %s; complete -C $argv[1]" % FISH_COMPLETION, line],
                         capture_output=True, text=True, env=dict(ENV, HOME=home_with_a_stored_device), timeout=60)
    assert res.returncode == 0, res.stderr
    assert [entry.split("\t")[0] for entry in res.stdout.splitlines()] == offered


def test_zsh_completion_is_a_valid_completion_function(installed):
    if not shutil.which("zsh"):
        pytest.skip("zsh is not installed")
    res = run(["zsh", "-n", ZSH_COMPLETION])
    assert res.returncode == 0, res.stderr
    # Found by name on zsh's own function path, as compinit finds it.
    res = run(["zsh", "-f", "-c", "autoload -U compinit && compinit -u -D && print -r -- $_comps[vorlan-sase]"])
    assert res.stdout.strip() == "_vorlan-sase", res.stdout + res.stderr


def test_remove_keeps_user_files_and_purge_removes_the_package(harness):
    assert harness.run_client(["-s"]).returncode == 0
    assert os.path.isfile(harness.config_file)
    assert run(["apt-get", "remove", "-y", "-q", PACKAGE]).returncode == 0
    assert not os.path.exists(PROGRAM)
    assert package_state() == "config-files"
    assert os.path.isfile(SETTINGS) and os.path.isfile(harness.config_file)
    assert run(["apt-get", "purge", "-y", "-q", PACKAGE]).returncode == 0
    assert package_state() is None
    assert not os.path.lexists(os.path.dirname(SETTINGS))
    assert os.path.isfile(harness.config_file)
