/*
 * Runs the heartbeat recorder against a real SQLite file to check which beat is visible at which
 * moment. Each test records beats in memory, calls Flush itself, and compares what Pending still
 * shows with what a direct read of the store returns. Between those steps a second connection
 * blocks or breaks the write, so a newer beat can arrive around an unfinished flush.
 */
#include "server/api/heartbeats.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "support/lib/testdir.hpp"

namespace corvane::server {
namespace {

using corvane::testing::TempDir;

constexpr std::int64_t kNow = 1'700'000'000'000;

// The recorder over a real SQLite store, flushed only when a case says so. A
// second connection to the same file stalls a flush (it holds the write lock)
// or breaks it (it hides the machines' table).
class HeartbeatRecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string path = dir_.File("corvane.db");
    Result<std::unique_ptr<Store>> store = OpenSqliteStore(path);
    ASSERT_TRUE(store) << store.error().Text();
    store_ = std::move(*store);
    const std::int64_t user = store_->AddUser("alice", "hash", kNow).value();
    for (const char* tag : {"a", "b"}) {
      const std::string t = tag;
      ids_.push_back(store_
                         ->AddMachine({user, "pc-" + t, "Windows 11", "0.6.0", "key-" + t,
                                       "proxy-" + t, "secret-" + t, "relay-" + t, kNow})
                         .value()
                         .id);
    }
    ASSERT_EQ(sqlite3_open(path.c_str(), &other_), SQLITE_OK);
    // This connection waits up to five seconds for a lock the store holds instead of failing at
    // once.
    sqlite3_busy_timeout(other_, 5000);
  }
  void TearDown() override { sqlite3_close(other_); }

  // A failed ASSERT in here leaves only this helper; the calling test goes on.
  void Other(const char* sql) {
    ASSERT_EQ(sqlite3_exec(other_, sql, nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(other_);
  }
  static Store::Heartbeat Beat(const char* tag, std::int64_t at) {
    return {std::string("key-") + tag, at, "0.7.0", true};
  }
  // Reads the store past the recorder, so a beat still in memory does not show; nullopt means none
  // was written yet.
  std::optional<std::int64_t> Stored(const char* tag) {
    return store_->MachineByKey(std::string("key-") + tag).value()->lastSeenAt;
  }
  static std::optional<std::int64_t> PendingAt(const HeartbeatRecorder& beats, std::int64_t id) {
    std::optional<Store::Heartbeat> beat = beats.Pending(id);
    return beat ? std::optional(beat->at) : std::nullopt;
  }

  TempDir dir_;
  std::unique_ptr<Store> store_;
  std::vector<std::int64_t> ids_;
  sqlite3* other_ = nullptr;
};

TEST_F(HeartbeatRecorderTest, BeatsStayVisibleWhileWrittenAndANewerOneWaitsForTheNextFlush) {
  // An hour's interval keeps the timer out of the test, so only the explicit calls flush.
  HeartbeatRecorder beats(*store_, std::chrono::hours(1));
  beats.Record(ids_[0], Beat("a", kNow + 1));
  EXPECT_EQ(PendingAt(beats, ids_[0]), kNow + 1);
  EXPECT_EQ(Stored("a"), std::nullopt);

  Other("BEGIN IMMEDIATE");  // the flush waits for the write lock
  std::thread flush([&] { EXPECT_TRUE(beats.Flush()); });
  // Gives the thread time to take its batch and block on the lock; were kNow + 2 recorded before
  // that, the first flush would write it and the checks below would fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(PendingAt(beats, ids_[0]), kNow + 1) << "a beat being written is still shown";
  beats.Record(ids_[0], Beat("a", kNow + 2));
  Other("COMMIT");
  flush.join();

  EXPECT_EQ(Stored("a"), kNow + 1);
  EXPECT_EQ(PendingAt(beats, ids_[0]), kNow + 2);
  ASSERT_TRUE(beats.Flush());
  EXPECT_EQ(Stored("a"), kNow + 2);
  EXPECT_EQ(PendingAt(beats, ids_[0]), std::nullopt);
}

TEST_F(HeartbeatRecorderTest, AFailedFlushKeepsItsBeatsUnlessANewerOneCame) {
  HeartbeatRecorder beats(*store_, std::chrono::hours(1));
  beats.Record(ids_[0], Beat("a", kNow + 1));
  beats.Record(ids_[1], Beat("b", kNow + 1));
  Other("ALTER TABLE machines RENAME TO hidden");
  Status failed = beats.Flush();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Text().find("record heartbeats"), std::string::npos)
      << failed.error().Text();
  // Only machine a beats again, so the retry must write kNow + 5 for it and the kept kNow + 1 for
  // b.
  beats.Record(ids_[0], Beat("a", kNow + 5));
  Other("ALTER TABLE hidden RENAME TO machines");

  EXPECT_EQ(PendingAt(beats, ids_[0]), kNow + 5);
  EXPECT_EQ(PendingAt(beats, ids_[1]), kNow + 1);
  ASSERT_TRUE(beats.Flush());
  EXPECT_EQ(Stored("a"), kNow + 5);
  EXPECT_EQ(Stored("b"), kNow + 1);
  EXPECT_EQ(PendingAt(beats, ids_[0]), std::nullopt);
  EXPECT_EQ(PendingAt(beats, ids_[1]), std::nullopt);
}

}  // namespace
}  // namespace corvane::server
