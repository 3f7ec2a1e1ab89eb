"""Which shared libraries a run loads: runs that talk to neither the gateway
nor a device load neither libcurl nor libnice and GLib, and runs that encrypt
nothing no libcrypto; a run that talks to the gateway loads libcurl through
the program's HTTPS module, and only that."""

import os
import re
import shutil
import tempfile

import pexpect
import pytest

from harness import marker_library, user_directory

HTTPS = ("vorlan-sase-https.so", "libcurl.so")
ICE = ("vorlan-sase-ice.so", "libnice.so", "libglib-2.0.so", "libgio-2.0.so")
CRYPTO = ("vorlan-sase-crypto.so", "libcrypto.so")


def loaded(res, client):
    """File names of the libraries the dynamic loader opened (LD_DEBUG=libs),
    and of the program's modules as the run's log names them: the loader knows
    those only by the descriptor they were loaded through."""
    libraries = {name for name in re.findall(r"calling init: \S*/([^/\s]+)", res.stderr) if not name.isdigit()}
    return libraries | set(re.findall(r"loaded the program module \S*/([^/\s]+)", client.program_log()))


def any_of(names, libraries):
    return sorted(lib for lib in libraries for name in names if lib.startswith(name))


@pytest.mark.parametrize("args, answer", [(["-s"], None), (["-d"], None), (["-v"], None),
                                          (["--help"], None), (["-a"], "y\n")])
def test_runs_without_the_network_load_neither_module(client, args, answer):
    res = client.run_client(args + ["-l", "f"], input_text=answer, env_extra={"LD_DEBUG": "libs"})
    assert res.returncode == 0, res.stdout + res.stderr[-2000:]
    libraries = loaded(res, client)
    assert libraries, "the loader reported no library: " + res.stderr[-2000:]
    assert any_of(HTTPS + ICE, libraries) == []
    assert any_of(CRYPTO, libraries) == []


def test_gateway_request_loads_the_https_module_alone(client):
    res = client.run_client(["-c", "-u", "alice", "-p", "x", "-g", "127.0.0.1:9", "-o", "127.0.0.1:8743", "-l", "f"],
                            env_extra={"LD_DEBUG": "libs"})
    assert res.returncode == 1
    assert "Failed to communicate with Vorlan SASE cloud (https://127.0.0.1:9)" in res.stdout
    libraries = loaded(res, client)
    assert any_of(HTTPS, libraries) == ["libcurl.so.4", "vorlan-sase-https.so"]
    assert any_of(ICE, libraries) == []


GATEWAY_RUN = ["-c", "-u", "alice", "-p", "x", "-g", "127.0.0.1:9", "-o", "127.0.0.1:8743"]


def test_a_link_of_the_program_loads_no_module_beside_it(client, test_account, tmp_path):
    # Root runs a hard link of the program that sits in a directory of the user's.
    directory = user_directory(str(tmp_path), test_account)
    marker = os.path.join(directory, "loaded")
    for module in ("vorlan-sase-crypto.so", "vorlan-sase-https.so"):
        marker_library(os.path.join(directory, module), marker)
    client.program = os.path.join(directory, "vorlan-sase")
    os.link(os.environ["VORLAN_BIN"], client.program)
    res = client.run_client(GATEWAY_RUN)
    assert res.returncode == 1, res.stdout
    assert not os.path.exists(marker), "root loaded a module of the user's"


def another_version(module):
    """The module's bytes as if built for another interface version."""
    data = open(module, "rb").read()
    start = data.index(b"vorlan-sase module interface ") + len(b"vorlan-sase module interface ")
    end = data.index(b"\0", start)
    return data[:start] + b"9" * (end - start) + data[end:]


@pytest.fixture
def build_copy():
    """The program and its modules in a directory of the build tree of its own."""
    directory = tempfile.mkdtemp(prefix="swap-", dir=os.environ["VORLAN_BUILD"])
    os.chmod(directory, 0o755)
    os.link(os.environ["VORLAN_BIN"], os.path.join(directory, "vorlan-sase"))
    for module in ("vorlan-sase-crypto.so", "vorlan-sase-https.so", "vorlan-sase-ice.so"):
        shutil.copy(os.path.join(os.environ["VORLAN_BUILD"], module), directory)
    yield directory
    shutil.rmtree(directory)


def test_a_module_replaced_during_a_run_by_another_version_is_refused(client, build_copy):
    client.program = os.path.join(build_copy, "vorlan-sase")
    child = client.spawn_client([a for a in GATEWAY_RUN if a not in ("-p", "x")])
    child.expect_exact("Password: ")
    # An upgrade renames new modules over the old ones while the run waits.
    for module in ("vorlan-sase-crypto.so", "vorlan-sase-https.so"):
        path = os.path.join(build_copy, module)
        with open(path + ".new", "wb") as f:
            f.write(another_version(path))
        os.replace(path + ".new", path)
    child.sendline("x")
    child.expect(pexpect.EOF)
    child.close()
    seen = child.logfile_read.getvalue().replace("\r\n", "\n")
    assert child.exitstatus == 1, seen
    assert re.search(r"\nThe program module %s/vorlan-sase-(crypto|https)\.so is of another version than this "
                     r"program \(installed while it ran\?\); run the program again\.\n" % re.escape(build_copy), seen)
    assert "terminated unexpectedly" not in seen
