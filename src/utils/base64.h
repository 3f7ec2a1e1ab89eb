// Base64, RFC 4648 standard alphabet with padding, no line breaks.
#pragma once
#include <optional>
#include <string>

std::string base64Encode(const std::string& bytes);
// Characters outside the alphabet are skipped; incomplete groups, bad padding or
// non-ASCII characters give nullopt.
std::optional<std::string> base64Decode(const std::string& text);

std::string strToBase64(const std::string& text);
std::string base64ToStr(const std::string& text);  // throws Failure on bad input
