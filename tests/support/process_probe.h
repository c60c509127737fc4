#pragma once
// What the test process holds, for tests that check nothing leaks across
// Stop/Start cycles; one variant per OS beside this header.
namespace velorift::test {

struct ProcessCounts {
  int fds = 0;  // open descriptors (Windows: handles)
  int threads = 0;
  long rssKiB = 0;
};

ProcessCounts processCounts();

// Each local connection needs descriptors on both sides of the tunnel: raise
// the soft limit to at least `n` where the system has one.
void ensureDescriptors(unsigned long n);

}  // namespace velorift::test
