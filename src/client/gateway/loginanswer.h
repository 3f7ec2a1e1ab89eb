// Reading what the user types and the gateway answers in the login dialogue:
// pure helpers, free of the session.
#pragma once
#include <string>
#include <utility>

#include "client/store/jsonfields.h"

// A port number typed by the user (blanks around it allowed), 1 to 65535; throws Failure naming what.
int portNumber(const std::string& text, const std::string& what);
// "host:port" split at ":" into exactly two parts; throws Failure naming the option otherwise.
std::pair<std::string, std::string> splitHostPort(const std::string& value, const std::string& option);
// The login route's answer: its data becomes loginData; true when the gateway
// accepted. Throws Failure when the envelope, the refusal's message or an
// accepted login's device lists are missing.
bool readLoginAnswer(const json& answer, json& loginData);
// The two-factor route's answer: sets "message" (refused) or "auth_token"
// (accepted) of loginData; true when accepted. Throws Failure when missing.
bool readTwoFactorAnswer(const json& answer, json& loginData);
