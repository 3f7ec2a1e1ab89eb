"""NAT traversal across the NATs users sit behind (tests/lab/nat_lab.py):
every pair of a client NAT and a device NAT either connects, by the path the
table names, or ends with the three failed negotiations; never hangs. Then
the same over a lossy path, and whether the network check predicts each
client NAT's outcome against a device behind a home router.

Punched and failing rows skip the direct attempt (-k): it can only time out
where the device's server is not reachable, and costs 16 s. The README's
"NAT traversal by NAT kind" table comes from these runs.

With a relay configured (coturn serving TURN, the settings giving its
credentials) every pair connects: the rows that fail without one go
through the relay (measured with -x, the relay at once; that the relay
follows three failed negotiations is test_relay.py's), the others as before.
"""

import json
import re
import time

import pytest

from harness import IsolatedClient, client_fixture
from setups import nat_setup, pings

DEVICE = "VC1000A1 (Head Office)"
CONNECTED = "\nConnected to %s.\n" % DEVICE
NEGOTIATING = "\nInitiating Vorlan SASE Client negotiations"
THREE_FAILURES = ("Failed to complete Vorlan SASE Client negotiations with %s! Exiting ..."
                  % DEVICE)

# In a PID namespace of the lab's (nat_setup starts it): the rows run side by side.
client = client_fixture("vsase-matrix", IsolatedClient)

# client NAT, device NAT, outcome. "fails" where no pair of candidates can
# work without a relay: a port-restricted or symmetric NAT on one side lets in
# only what answers a flow, and the other side's symmetric NAT gives every
# destination a port of its own that the first side never learns.
MATRIX = [
    ("public", "public", "direct"),
    ("public", "cone", "punched"),
    ("public", "symmetric", "punched"),
    ("public", "double", "punched"),
    ("public", "forward", "direct"),
    ("cone", "public", "direct"),
    ("cone", "cone", "punched"),
    ("cone", "symmetric", "fails"),
    ("cone", "double", "punched"),
    ("cone", "forward", "direct"),
    ("symmetric", "public", "direct"),
    ("symmetric", "cone", "fails"),
    ("symmetric", "symmetric", "fails"),
    ("symmetric", "double", "fails"),
    ("symmetric", "forward", "direct"),
    ("double", "public", "direct"),
    ("double", "cone", "punched"),
    ("double", "symmetric", "fails"),
    ("double", "double", "punched"),
    ("double", "forward", "direct"),
]


def connect(s, outcome, env_extra=None):
    """A connect and its seconds; direct rows make the direct attempt,
    relayed ones go to the relay at once."""
    started = time.monotonic()
    options = {"direct": [], "relayed": ["-x"]}.get(outcome, ["-k"])
    res = s.run(*options, env_extra=env_extra)
    return res, time.monotonic() - started


def check_outcome(s, res, outcome):
    out = res.stdout
    # With the log's ERROR lines, which say why a negotiation failed.
    why = out + "".join(re.findall(r"^.*:ERROR\].*\n", s.client.program_log(), re.M))
    if outcome == "fails":
        assert res.returncode == 1, why
        assert out.count("FAILED!") == 3 and out.rstrip().endswith(THREE_FAILURES), why
        assert s.daemons() == []
        return
    assert res.returncode == 0, why
    assert out.endswith(CONNECTED + "\n"), why  # then the empty line of the close
    assert (NEGOTIATING in out) == (outcome in ("punched", "relayed")), why
    assert (s.profile_lines()[4].split(" ")[1] == "127.0.0.1") == (outcome == "relayed"), why
    assert pings(s.lab)


@pytest.mark.parametrize("client_kind, device_kind, outcome", MATRIX,
                         ids=["%s-%s" % row[:2] for row in MATRIX])
def test_nat_pair(client, settings, tmp_path, client_kind, device_kind, outcome):
    with nat_setup(client, settings, tmp_path, client_kind=client_kind,
                   device_kind=device_kind) as s:
        res, seconds = connect(s, outcome)
        print("matrix %s x %s: %s in %.1f s" % (client_kind, device_kind, outcome, seconds))
        check_outcome(s, res, outcome)
        if outcome == "punched":
            remote = s.profile_lines()[4].split(" ")
            assert remote[1] == s.lab.device_public


@pytest.mark.parametrize("client_kind, device_kind, outcome", MATRIX,
                         ids=["%s-%s" % row[:2] for row in MATRIX])
def test_nat_pair_with_a_relay(client, settings, relay_settings, tmp_path, client_kind, device_kind,
                               outcome):
    relayed = "relayed" if outcome == "fails" else outcome
    with nat_setup(client, settings, tmp_path, client_kind=client_kind, device_kind=device_kind,
                   relay=True) as s:
        res, seconds = connect(s, relayed, relay_settings["good"])
        print("matrix with a relay %s x %s: %s in %.1f s" % (client_kind, device_kind, relayed, seconds))
        check_outcome(s, res, relayed)


def test_same_lan_without_hairpin_uses_the_device_host_candidate(client, settings, tmp_path):
    # Both behind one router that does not hairpin: only the device's host
    # candidate is reachable, and the tunnel goes there.
    with nat_setup(client, settings, tmp_path, same_lan=True) as s:
        res, seconds = connect(s, "punched")
        print("matrix same LAN: punched in %.1f s" % seconds)
        check_outcome(s, res, "punched")
        assert s.profile_lines()[4].split(" ")[1] == s.lab.device_addr


@pytest.mark.parametrize("attempt", range(5))
def test_punched_connect_over_a_lossy_path(client, settings, tmp_path, attempt):
    # 10 % of the packets lost each way through the client's router.
    with nat_setup(client, settings, tmp_path, loss=0.1) as s:
        res, seconds = connect(s, "punched")
        print("lossy %d: %.1f s, %d negotiations" % (attempt, seconds, res.stdout.count("Initiating")))
        check_outcome(s, res, "punched")


OUTCOME_AGAINST_CONE = {kind: outcome for kind, device, outcome in MATRIX if device == "cone"}
PREDICTION = {"punched": "likely", "fails": "unlikely"}


@pytest.mark.parametrize("client_kind", sorted(OUTCOME_AGAINST_CONE))
def test_check_predicts_traversal(client, settings, tmp_path, client_kind):
    # The check's verdict against what a connect to a device behind a home
    # router (port-restricted cone) does from the same network.
    with nat_setup(client, settings, tmp_path, client_kind=client_kind, stun_alt=True) as s:
        res = s.client.run_client(["-n", "-j"], netns=s.lab.client_ns.name, timeout=60)
        report = json.loads(res.stdout)
        verdict = report["natTraversal"]["verdict"]
        print("check %s: %s (%s)" % (client_kind, verdict, report["natMapping"]["detail"]))
        assert verdict == PREDICTION[OUTCOME_AGAINST_CONE[client_kind]], json.dumps(report, indent=1)
