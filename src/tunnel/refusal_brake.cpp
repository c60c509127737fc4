/*
 * Turns failed key checks into pauses and log output, one entry per address. A caller asks
 * mayCheck first, then reports the outcome through accepted, or through refused with a flag
 * telling whether the key was compared. refused finds or creates the entry, may set its pause and
 * returns what to log, while accepted drops the entry. Summaries are built only inside refused,
 * since no timer runs here.
 */
#include "tunnel/refusal_brake.h"

#include <asio/ip/address.hpp>

#include <algorithm>

namespace velorift {

RefusalBrake::RefusalBrake(Settings s, Now now) : s_(s), now_(std::move(now)) {}

// Needs failures to be at least freeFailures, as a negative shift is undefined. With the defaults,
// failure 10 gives 1 s, 11 gives 2 s, and 16 gives 64 s, cut to 60 s. Stopping at 30 doublings
// keeps the shift in range however long the streak.
std::chrono::milliseconds RefusalBrake::pauseAfter(int failures) const {
  int doublings = std::min(failures - s_.freeFailures, 30);
  auto pause = s_.firstPause * (std::int64_t{1} << doublings);
  return std::min<std::chrono::milliseconds>(pause, s_.maxPause);
}

RefusalBrake::Entry& RefusalBrake::entryFor(const std::string& address, Clock::time_point now) {
  auto it = entries_.find(address);
  if (it != entries_.end()) {
    // An entry whose pause outlasts forgetAfter is kept until that pause is over.
    if (now - it->second.lastSeen >= s_.forgetAfter && now >= it->second.pausedUntil) it->second = Entry{};
    it->second.lastSeen = now;
    return it->second;
  }
  if (entries_.size() >= s_.maxAddresses) {
    // Forget the quiet ones first; if all are recent, the least recent.
    std::erase_if(entries_, [&](const auto& kv) {
      return now - kv.second.lastSeen >= s_.forgetAfter && now >= kv.second.pausedUntil;
    });
    if (entries_.size() >= s_.maxAddresses) {
      auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
        return a.second.lastSeen < b.second.lastSeen;
      });
      // Subtracting the smaller value keeps the unsigned total from wrapping below zero.
      unlogged_ -= std::min(unlogged_, oldest->second.unlogged);
      entries_.erase(oldest);
    }
  }
  Entry& e = entries_[address];
  e.lastSeen = now;
  return e;
}

bool RefusalBrake::mayCheck(const std::string& address) {
  auto it = entries_.find(address);
  return it == entries_.end() || now_() >= it->second.pausedUntil;
}

RefusalBrake::Verdict RefusalBrake::refused(const std::string& address, bool checked) {
  Verdict v;
  auto now = now_();
  Entry& e = entryFor(address, now);
  // An unchecked refusal changes neither failures nor pausedUntil, so retrying during a pause does
  // not lengthen it.
  if (checked) {
    ++e.failures;
    if (e.failures >= s_.freeFailures) {
      auto pause = pauseAfter(e.failures);
      e.pausedUntil = now + pause;
      if (e.failures == s_.freeFailures) {
        v.logLine = true;
        v.notes.push_back("[!] " + address + " 连续 " + std::to_string(e.failures) + " 次密钥不匹配，暂停校验 " +
                          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(pause).count()) +
                          " 秒后再试，其间的拒绝只汇总记录");
        return v;
      }
    } else {
      v.logLine = true;
      return v;
    }
  }
  // The first counted refusal after a summary opens the next interval, so quiet time before it is
  // not included.
  if (unlogged_ == 0) intervalStart_ = now;
  ++unlogged_;
  ++e.unlogged;
  maybeSummarize(now, v);
  return v;
}

void RefusalBrake::maybeSummarize(Clock::time_point now, Verdict& v) {
  if (unlogged_ == 0 || now - intervalStart_ < s_.summaryEvery) return;
  std::size_t addresses = 0;
  const std::pair<const std::string, Entry>* most = nullptr;
  for (auto& kv : entries_) {
    if (kv.second.unlogged == 0) continue;
    ++addresses;
    if (!most || kv.second.unlogged > most->second.unlogged) most = &kv;
  }
  // The measured span can exceed summaryEvery, because the summary waits for the next counted
  // refusal.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - intervalStart_).count();
  std::string line = "[!] 鉴权失败限速中: " + std::to_string(seconds) + " 秒内拒绝 " + std::to_string(unlogged_) +
                     " 次，来自 " + std::to_string(addresses) + " 个地址";
  if (most) line += " (最多: " + most->first + "，" + std::to_string(most->second.unlogged) + " 次)";
  v.notes.push_back(line);
  for (auto& kv : entries_) kv.second.unlogged = 0;
  unlogged_ = 0;
}

void RefusalBrake::accepted(const std::string& address) { entries_.erase(address); }

std::string RefusalBrake::addressOfText(const std::string& hostPort) {
  std::string host = hostPort;
  if (!host.empty() && host.front() == '[') {
    host = host.substr(1, host.find(']') - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string::npos) {
    host = host.substr(0, colon);
  }
  asio::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return host;
  if (addr.is_v6() && !addr.to_v6().is_v4_mapped()) {
    auto bytes = addr.to_v6().to_bytes();
    // Clearing the low 8 of 16 bytes gives every host in the prefix the same key.
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes).to_string() + "/64";
  }
  // An IPv4 client seen through an IPv6 socket gets the same key as over plain IPv4.
  if (addr.is_v6()) return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string();
  return addr.to_string();
}

}  // namespace velorift
