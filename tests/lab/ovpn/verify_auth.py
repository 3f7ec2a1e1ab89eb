#!/usr/bin/python3
"""auth-user-pass-verify script of the lab server (via-file).

OpenVPN passes a file whose first line is the user name and second line the
password; exit status 0 accepts. Two forms are accepted for every account in
accounts.json (beside this script):
  hashed: user name + 12 lower-case MAC hex digits, SHA-512 hex of the password
  plain:  user name, the password in clear
When accounts.json lists "macs", the hashed form's digits must be one of them.
Each attempt is appended to auth.log as one JSON line, never with a password.
"""
import hashlib
import json
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
MAC_DIGITS = re.compile(r"[0-9a-f]{12}")


def form_of(user, password, accounts, macs):
    for name, secret in accounts.items():
        if user == name and password == secret:
            return "plain"
        digits = user[len(name):]
        if (user.startswith(name) and MAC_DIGITS.fullmatch(digits)
                and (not macs or digits in macs)
                and password == hashlib.sha512(secret.encode()).hexdigest()):
            return "hashed"
    return None


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        lines = f.read().split("\n")
    user, password = (lines + ["", ""])[:2]
    with open(os.path.join(HERE, "accounts.json"), encoding="utf-8") as f:
        cfg = json.load(f)
    form = form_of(user, password, cfg["accounts"], cfg.get("macs") or [])
    with open(os.path.join(HERE, "auth.log"), "a", encoding="utf-8") as f:
        f.write(json.dumps({"user": user, "form": form,
                            "accepted": form is not None}) + "\n")
    return 0 if form else 1


if __name__ == "__main__":
    sys.exit(main())
