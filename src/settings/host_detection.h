#pragma once
// Probes of the machine: the local Remote Desktop port and the public IPv4
// address. Neither reports an error; each always returns a usable result.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace velorift {

int DetectLocalRDPPort();
bool isPublicIP(const std::array<uint8_t, 4>& ip);
std::string DetectPublicIP();

// The address-echo endpoints, in the order they are asked (HTTPS, HTTP, HTTPS).
const std::vector<std::string>& defaultEchoEndpoints();
// DetectPublicIP with its own endpoint list (tests point it at loopback).
std::string DetectPublicIP(const std::vector<std::string>& echoEndpoints);

}  // namespace velorift
