/*
 * Checks password hashing against real libsodium, and the gate both alone and under real hashes.
 * Most tests build a hasher at the smallest cost through Make; the one for the defaults pays the
 * full price because it reads the parameters back out of the stored string. The threaded tests
 * join their threads before they read final counts or results.
 */
#include "server/accounts/password.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "support/lib/testdir.hpp"

namespace corvane::server {
namespace {

// libsodium's smallest legal cost, so tests spend no time hashing.
constexpr PasswordParams kCheap{1, std::size_t{64} << 10, 2};

// Records the failure and returns null, so each caller asserts on the pointer before using it.
std::unique_ptr<PasswordHasher> Make(const PasswordParams& p) {
  Result<std::unique_ptr<PasswordHasher>> h = PasswordHasher::Create(p);
  if (!h) ADD_FAILURE() << h.error().Text();
  return h ? std::move(*h) : nullptr;
}

TEST(Password, OnlyTheSamePasswordVerifies) {
  auto hasher = Make(kCheap);
  ASSERT_TRUE(hasher);
  const std::string password = "correct horse";
  Result<std::string> stored = hasher->Hash(password);
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_TRUE(hasher->Verify(*stored, password));
  EXPECT_NE(*hasher->Hash(password), *stored);  // a fresh salt each time

  // Near misses: empty, one character short, one space too many, another case, and a trailing NUL.
  // The explicit length 14 keeps that NUL after the 13 letters, which shows that the whole length
  // counts and not just the text up to a terminator.
  for (const std::string& wrong :
       {std::string(), std::string("correct hors"), std::string("correct horse "),
        std::string("Correct horse"), std::string("correct horse\0", 14)}) {
    EXPECT_FALSE(hasher->Verify(*stored, wrong)) << '"' << wrong << '"';
  }
  // The last one is a real hash cut short by four characters.
  for (const std::string& malformed :
       {std::string(), std::string("not a hash"), stored->substr(0, stored->size() - 4)}) {
    EXPECT_FALSE(hasher->Verify(malformed, password));
  }
}

TEST(Password, RaisedParametersAskForARehash) {
  auto low = Make(kCheap);
  // Twice the passes and twice the memory of kCheap (128 KiB against 64 KiB).
  auto high = Make({2, std::size_t{128} << 10, 2});
  ASSERT_TRUE(low && high);
  Result<std::string> stored = low->Hash("pw");
  ASSERT_TRUE(stored);
  EXPECT_FALSE(low->NeedsRehash(*stored));
  EXPECT_TRUE(high->NeedsRehash(*stored));
  EXPECT_TRUE(high->Verify(*stored, "pw"));  // the string carries its own parameters
  EXPECT_TRUE(low->NeedsRehash("not a hash"));
}

// The defaults must reach libsodium as given (bytes, not KiB) and stay above
// the floor below which guessing gets cheap: 2 passes, 19 MiB.
TEST(Password, DefaultsReachTheFloor) {
  auto hasher = Make({});
  ASSERT_TRUE(hasher);
  Result<std::string> stored = hasher->Hash("pw");
  ASSERT_TRUE(stored);
  unsigned long kib = 0, passes = 0, lanes = 0;
  // The string states memory in KiB, so the default 64 MiB reads as m=65536, against a floor of 19
  // * 1024 = 19456.
  ASSERT_EQ(
      std::sscanf(stored->c_str(), "$argon2id$v=19$m=%lu,t=%lu,p=%lu$", &kib, &passes, &lanes), 3)
      << "not an Argon2id string";
  EXPECT_GE(kib, 19u * 1024u);
  EXPECT_GE(passes, 2u);
  EXPECT_TRUE(hasher->Verify(*stored, "pw"));
}

TEST(Password, ParametersOutOfRangeAreRefused) {
  // Each set breaks one rule: no passes, 1024 bytes of memory, no hash allowed at once.
  for (const PasswordParams& p : {PasswordParams{0, kCheap.memLimit, 2}, PasswordParams{1, 1024, 2},
                                  PasswordParams{1, kCheap.memLimit, 0}}) {
    EXPECT_FALSE(PasswordHasher::Create(p));
  }
}

TEST(HashGate, LetsOnlyItsLimitThrough) {
  HashGate gate(2);
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::vector<std::jthread> threads;
  for (int i = 0; i < 5; ++i) {
    threads.emplace_back([&] {
      // The slot is taken before the wait on `open`, so two threads keep theirs while the other
      // three block inside Enter.
      HashGate::Slot slot = gate.Enter();
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return open; });
    });
  }
  EXPECT_TRUE(
      corvane::testing::Eventually([&] { return gate.InFlight() == 2 && gate.Waiting() == 3; }));
  EXPECT_EQ(gate.Peak(), 2);
  {
    std::lock_guard lock(mu);
    open = true;
  }
  cv.notify_all();
  // Destroying a jthread joins it, so every slot is back before the counts are read.
  threads.clear();
  EXPECT_EQ(gate.Peak(), 2);
  EXPECT_EQ(gate.InFlight(), 0);
  EXPECT_EQ(gate.Waiting(), 0);
}

TEST(Password, ConcurrentHashesStayWithinTheGate) {
  auto hasher = Make({1, std::size_t{1} << 20, 2});
  ASSERT_TRUE(hasher);
  std::vector<std::string> stored(6);
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < stored.size(); ++i) {
      // Each thread writes only its own element and the vector never grows, so no lock is needed.
      threads.emplace_back([&, i] {
        Result<std::string> h = hasher->Hash("pw" + std::to_string(i));
        if (h) stored[i] = *h;
        hasher->VerifyUnknownAccount("pw");
      });
    }
  }
  // At most, not exactly, 2: whether hashes overlap depends on scheduling.
  EXPECT_LE(hasher->Gate().Peak(), 2);
  EXPECT_EQ(hasher->Gate().InFlight(), 0);
  for (std::size_t i = 0; i < stored.size(); ++i) {
    EXPECT_TRUE(hasher->Verify(stored[i], "pw" + std::to_string(i))) << i;
  }
}

}  // namespace
}  // namespace corvane::server
