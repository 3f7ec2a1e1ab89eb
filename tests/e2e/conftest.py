"""Fixtures for running the real client against the lab.

Fixtures:
  settings   (session) the installation settings: a dict with "file" (its path)
             and "data" (its content).
  relay_settings (session) the same with "relay" credentials for the NAT lab's
             relay: {"good": env_extra, "wrong": env_extra}.
  gateway    FakeGateway on 127.0.0.1 with default_scenario(); see tests/lab/gateway.py.
  deb        (session) the path of the package: VORLAN_DEB, or built by
             scripts/package (once for every module that installs it).
  client     ClientHarness for one test: the program, its environment, its paths.
             Skips unless VORLAN_BIN names an executable and the tests run as root.
             A module with an account of its own overrides it (client_fixture).

The client runs as if through sudo by the account vsase-test, whose state is
wiped before each test. The harness is in harness.py (and what makes a test
fit to run beside others), the lab set-ups in setups.py.

Marker:
  serial     a test that must have the machine's e2e side to itself; it runs
             without -n, apart from the parallel ones. Set by itself on every
             test whose client is not an IsolatedClient (harness.py).
"""

import base64
import os
import secrets
import shutil
import subprocess
import tempfile

import pytest

from harness import TEST_USER, client_fixture, ensure_account, random_text, runs_alone
from lab.client_setup import write_settings
from lab.gateway import FakeGateway, lab_ca
from lab.nat_lab import RELAY_PASSWORD, RELAY_USER
from setups import scenario_for


def pytest_configure(config):
    config.addinivalue_line("markers", "serial: runs alone, never beside another e2e test "
                            "(see harness.py); select with -m serial, without -n")


@pytest.hookimpl(tryfirst=True)  # before -m selects
def pytest_collection_modifyitems(config, items):
    for item in items:
        if runs_alone(item):
            item.add_marker(pytest.mark.serial)


@pytest.hookimpl(trylast=True)  # after -m and -k have deselected
def pytest_collection_finish(session):
    # A parallel worker must never hold a serial test: its runs would see,
    # and end, the other workers' tunnel daemons.
    serial = [item.nodeid for item in session.items if item.get_closest_marker("serial")]
    if serial and os.environ.get("PYTEST_XDIST_WORKER"):
        raise pytest.UsageError("serial tests selected in a parallel run (-n): add -m 'not serial' "
                                "and run them apart with -m serial (first: %s)" % serial[0])


@pytest.fixture(scope="session")
def settings():
    """Settings file in a root-owned 0700 directory, mode 0600."""
    directory = tempfile.mkdtemp(prefix="vsase-settings-")
    os.chmod(directory, 0o700)
    path, data = write_settings(directory, {
        "applicationToken": base64.b64encode(secrets.token_bytes(36)).decode(),
        "secretKeys": {"production": random_text(30), "QA": random_text(30),
                       "development": random_text(29)},
        "caBundle": lab_ca().cert,
    })
    yield {"file": path, "data": data}
    shutil.rmtree(directory, ignore_errors=True)


@pytest.fixture(scope="session")
def relay_settings(settings):
    """Settings files beside the session's with "relay" credentials: the NAT
    lab relay's ("good") and a wrong password ("wrong"), each as the
    environment (env_extra) that names it."""
    directory = tempfile.mkdtemp(prefix="vsase-relay-settings-")
    os.chmod(directory, 0o700)
    files = {}
    for name, password in (("good", RELAY_PASSWORD), ("wrong", "not-" + RELAY_PASSWORD)):
        os.mkdir(os.path.join(directory, name), 0o700)
        data = dict(settings["data"], relay={"username": RELAY_USER, "password": password})
        files[name] = {"VORLAN_SASE_SETTINGS": write_settings(os.path.join(directory, name), data)[0]}
    yield files
    shutil.rmtree(directory, ignore_errors=True)


@pytest.fixture
def gateway(settings, tmp_path):
    with FakeGateway(scenario_for(settings), state_dir=str(tmp_path / "gateway")) as gw:
        yield gw


@pytest.fixture(scope="session")
def client_program():
    binary = os.environ.get("VORLAN_BIN")
    if not binary:
        pytest.skip("VORLAN_BIN is not set: end-to-end tests need the client program")
    if not (os.path.isfile(binary) and os.access(binary, os.X_OK)):
        pytest.skip("VORLAN_BIN=%s is not an executable file" % binary)
    if os.geteuid() != 0:
        pytest.skip("end-to-end tests must run as root")
    return os.path.abspath(binary)


@pytest.fixture(scope="session")
def test_account(client_program):
    return ensure_account(TEST_USER)


# One client test at a time on this machine: they share the test account, its
# files and the program's single-instance lock, even across test runs.
client = client_fixture(TEST_USER, locked=True)


PACKAGE_BUILD_LIMIT = 1800  # seconds; bounds the package build, never asserted


@pytest.fixture(scope="session")
def deb():
    if os.geteuid() != 0:
        pytest.skip("the package tests install the package: they must run as root")
    given = os.environ.get("VORLAN_DEB")
    if given:
        return given
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    res = subprocess.run([os.path.join(root, "scripts/package")], cwd=root, capture_output=True, text=True,
                         timeout=PACKAGE_BUILD_LIMIT)
    assert res.returncode == 0, res.stderr[-5000:]
    path = res.stdout.strip().splitlines()[-1]
    assert path.endswith(".deb") and os.path.isfile(path), res.stdout
    return path
