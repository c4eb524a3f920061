// Test support: the keys the tests give the tool, and the key files it
// writes for them.
#ifndef TEST_KEYS_H
#define TEST_KEYS_H

#include <cstddef>
#include <cstdio>
#include <string>

// The key file the tool writes for a key given as hex digits.
inline std::string key_file(const std::string &hex)
{
	std::string bytes = std::to_string(hex.size() * 4) + ":";
	for (size_t i = 0; i + 1 < hex.size(); i += 2)
		bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
	return bytes;
}

inline std::string repeated(const std::string &text, size_t times)
{
	std::string all;
	for (size_t i = 0; i < times; i++)
		all += text;
	return all;
}

inline std::string repeated_hex(unsigned value, size_t bytes)
{
	char pair[3];
	snprintf(pair, sizeof pair, "%02x", value & 0xff);
	return repeated(pair, bytes);
}

const std::string old_key = key_file("0123456789abcdef");
const std::string new_hex = "00112233445566778899aabbccddeeff0f1e2d3c4b5a6978";
const std::string new_key = key_file(new_hex);

#endif
