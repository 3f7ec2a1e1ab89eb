// Installation settings: /etc/vorlan-sase/settings.json, or the file named by
// VORLAN_SASE_SETTINGS. Holds secrets, so it must not be writable by anyone
// but root; a file named in the environment is used only when it and every
// directory above it are root's and writable by no one else (a root-owned
// sticky directory such as /tmp counts as such, see rootonly.h).
//   { "applicationToken": "...",
//     "secretKeys": { "production": "...", "QA": "...", "development": "...", "custom": "..." },
//     "caBundle": "/path/to/extra-ca.pem",
//     "promptIdleSeconds": 60,
//     "relay": { "username": "...", "password": "..." } }
#pragma once
#include <optional>
#include <string>

std::string settingsPath();
// Each getter loads the file on first use. A missing file, malformed JSON, a
// missing or empty member, or an unsafe file prints one line naming the file
// and the member and ends the run with status 1 (EndOfRun). For a file named
// in VORLAN_SASE_SETTINGS the line is one fixed line, whatever is wrong with
// the file, where it lies or what it holds: it tells nothing of which paths
// exist. (The CA bundle file it names, root's choice, is still named.)
std::string applicationToken();
// Key text of envName; "custom" falls back to "QA". Unknown names throw Failure.
std::string secretKeyText(const std::string& envName);
// True for "production", "QA", "development" and "custom".
bool knownEnvironment(const std::string& envName);
// Path of the extra CA bundle, or "" when none is configured.
std::string caBundlePath();
// How long a prompt waits for the next byte of its answer: the member
// promptIdleSeconds (1 to 86400), else defaultSeconds, also when the file
// cannot be read (a clear or a disconnect may run without the file). A
// value out of range refuses the run as above.
int promptIdleSeconds(int defaultSeconds);
// The long-term credentials of the configured relay (TURN) server, or
// nullopt when the file has no "relay": without it no relay is used. A
// "relay" that is not an object with two non-empty texts ends the run like a
// missing value does.
struct RelayCredentials {
    std::string username, password;
};
std::optional<RelayCredentials> relayCredentials();
// Forgets the loaded file (tests).
void resetSettingsForTests();
