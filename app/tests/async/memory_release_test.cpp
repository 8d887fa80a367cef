#include "core/async/memory_release.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#if defined(__GLIBC__)
#include <unistd.h>
#endif

namespace movaro {
namespace {

[[maybe_unused]] long residentAnonKb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

// Leaves about `bytes` free in this thread's arena, touched and so resident: small blocks, one in
// 64 kept so that the free ones between cannot merge into the arena's top and go back on free.
[[maybe_unused]] std::vector<std::unique_ptr<char[]>> holdFree(std::size_t bytes) {
  constexpr std::size_t kBlock = 256;
  std::vector<std::unique_ptr<char[]>> all(bytes / kBlock);
  for (auto& block : all) {
    block = std::make_unique<char[]>(kBlock);
    std::memset(block.get(), 1, kBlock);
  }
  std::vector<std::unique_ptr<char[]>> kept;
  for (std::size_t i = 0; i < all.size(); i += 64) kept.push_back(std::move(all[i]));
  return kept;
}

TEST(MemoryRelease, WorthReleasingAfterWorkThatGrewTheFreeMemoryMuchOrLeftTooMuch) {
  constexpr std::size_t MB = std::size_t{1} << 20;
  struct Case {
    std::size_t before;
    std::size_t after;
    bool release;
  };
  for (const Case c : {Case{0, 0, false},
                       Case{0, kFreedMemoryGrowthKept, false},
                       Case{0, kFreedMemoryGrowthKept + 1, true},
                       Case{3 * MB, 3 * MB + kFreedMemoryGrowthKept, false},
                       Case{3 * MB, 3 * MB + kFreedMemoryGrowthKept + 1, true},
                       Case{9 * MB, 2 * MB, false},
                       Case{kFreedMemoryKept, kFreedMemoryKept, false},
                       Case{kFreedMemoryKept, kFreedMemoryKept + 1, true},
                       Case{40 * MB, 20 * MB, true}}) {
    EXPECT_EQ(worthReleasing(c.before, c.after), c.release) << c.before << " -> " << c.after;
  }
}

TEST(MemoryRelease, GivesPagesBackOnlyAfterWorkThatLeftMuchFree) {
#if !defined(__GLIBC__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the trimming is glibc's";
#else
  constexpr long kHeldKb = 12 * 1024;
  const std::size_t start = freedMemoryHeld();
  const auto kept = holdFree(static_cast<std::size_t>(kHeldKb) * 1024);
  const std::size_t held = freedMemoryHeld();
  ASSERT_GE(held, start + kFreedMemoryGrowthKept);
  if (held > kFreedMemoryKept) GTEST_SKIP() << "earlier work left " << start << " bytes free";
  struct Case {
    std::size_t heldBefore;
    bool releases;
  };
  // Not released first: a release would leave nothing resident for the last case to give back.
  for (const Case c : {Case{held, false}, Case{held - kFreedMemoryGrowthKept + (64 << 10), false}, Case{start, true}}) {
    const long before = residentAnonKb();
    ASSERT_GT(before, 0);
    EXPECT_EQ(releaseFreedMemoryAfter(c.heldBefore), c.releases) << c.heldBefore;
    const long dropped = before - residentAnonKb();
    if (c.releases) {
      EXPECT_GT(dropped, kHeldKb / 2) << c.heldBefore;
    } else {
      EXPECT_LT(dropped, kHeldKb / 8) << c.heldBefore;
    }
  }
  EXPECT_EQ(kept.size(), static_cast<std::size_t>(kHeldKb) * 1024 / 256 / 64);
#endif
}

// A worker's blocks come from the loop's own heap, so that what a job frees serves the loop and
// the next job alike. In a process of its own: threads that allocated before the cap keep theirs.
TEST(MemoryReleaseDeathTest, WorkerThreadsAllocateFromTheMainHeapOnceArenasAreLimited) {
#if !defined(__GLIBC__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the arenas are glibc's";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        limitMallocArenas();
        const auto* heapStart = static_cast<const char*>(sbrk(0));
        std::unique_ptr<char[]> first;
        std::unique_ptr<char[]> second;
        std::thread([&] { first = std::make_unique<char[]>(4096); }).join();
        std::thread([&] { second = std::make_unique<char[]>(4096); }).join();
        const auto* heapEnd = static_cast<const char*>(sbrk(0));
        const auto inMainHeap = [&](const char* p) {
          return std::less<>()(p, heapEnd) && !std::less<>()(p, heapStart - (std::ptrdiff_t{64} << 20));
        };
        std::exit(inMainHeap(first.get()) && inMainHeap(second.get()) ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
#endif
}

}  // namespace
}  // namespace movaro
