#include <atomic>
#include <ctime>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/base/base64.h"
#include "common/base/chan.h"
#include "common/base/clock.h"
#include "common/base/error.h"
#include "common/base/eventually.h"
#include "common/base/gofmt.h"
#include "common/base/json.h"
#include "common/base/pooled.h"
#include "common/base/task.h"
#include "common/base/timetext.h"

using namespace base;
using namespace std::chrono_literals;

namespace readinto {
// A record whose second field fails to read after the first was set.
struct Pair {
  std::string name;
  int count = 0;
};
void from_json(const Json& j, Pair& p) {
  if (j.contains("name")) p.name = j.at("name").get<std::string>();
  if (j.contains("count")) p.count = j.at("count").get<int>();
}
}  // namespace readinto

TEST(Error, ComparesByIdentityNotText) {
  Error a = Error::New("Unknown message");
  Error b = Error::New("Unknown message");
  EXPECT_EQ(a.Text(), b.Text());
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(a == a);
  Error w = Error::Wrap("outer: Unknown message", a);
  EXPECT_TRUE(w.Is(a));
  EXPECT_FALSE(w.Is(b));
  EXPECT_FALSE(Error());
  EXPECT_EQ(Error().Text(), "<nil>");
  EXPECT_EQ(fmt::format("x {}", Errorf("bad {}", 3)), "x bad 3");
}

// Each form's text for known bytes, and what each form refuses.
TEST(Base64, FormsEncodeAndDecodeTheirOwnTextOnly) {
  using F = Base64Form;
  struct Case {
    std::string bytes;
    F form;
    const char* text;
  } cases[] = {
      {"", F::kStd, ""},
      {"a", F::kStd, "YQ=="},
      {"ab", F::kStd, "YWI="},
      {"abc", F::kStd, "YWJj"},
      {"Invalid Command", F::kStd, "SW52YWxpZCBDb21tYW5k"},
      {"a", F::kStdNoPad, "YQ"},
      {"ab", F::kStdNoPad, "YWI"},
      {"\xfb\xff\xbf", F::kStd, "+/+/"},
      {"\xfb\xff\xbf", F::kUrl, "-_-_"},
      {"\xfb\xff", F::kUrl, "-_8="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeBase64(c.bytes, c.form), c.text) << c.text;
    auto back = DecodeBase64(c.text, c.form);
    ASSERT_TRUE(back.has_value()) << c.text << ": " << back.error().Text();
    EXPECT_EQ(*back, c.bytes) << c.text;
  }
  struct Bad {
    const char* text;
    F form;
  } bad[] = {
      {"YQ=", F::kStd},  {"Y===", F::kStd},    {"YQ==YQ==", F::kStd}, {"Y!==", F::kStd}, {"=AAA", F::kStd},
      {"QQ=A", F::kStd}, {"-_-_", F::kStd},    {"+/+/", F::kUrl},     {"YQ==", F::kStdNoPad},
      {"Y", F::kStdNoPad}, {"YQ\n", F::kStdNoPad},
  };
  for (const auto& b : bad) EXPECT_FALSE(DecodeBase64(b.text, b.form).has_value()) << b.text;
  EXPECT_EQ(DecodeBase64("YQ=").error().Text(), "Base64 text of 3 characters");
  EXPECT_EQ(DecodeBase64("Y!==").error().Text(), "not Base64");
}

// Every byte value at every position of the last group comes back whole.
TEST(Base64, EveryByteRoundTripsInEveryForm) {
  for (Base64Form form : {Base64Form::kStd, Base64Form::kStdNoPad, Base64Form::kUrl}) {
    for (std::size_t len = 0; len <= 5; ++len) {
      for (int v = 0; v < 256; ++v) {
        std::string bytes(len, static_cast<char>(v));
        if (len > 1) bytes[0] = static_cast<char>(255 - v);
        auto back = DecodeBase64(EncodeBase64(bytes, form), form);
        ASSERT_TRUE(back.has_value()) << len << " " << v;
        ASSERT_EQ(*back, bytes) << len << " " << v;
      }
    }
  }
}

// A Result is a std::expected that cannot be dropped: copying, assigning and
// comparing it behave as the std::expected it is. A Result<bool> is the
// case to watch: a copy must keep the value, not whether there is one.
TEST(Result, CopiesAssignsAndComparesAsExpected) {
  Result<bool> no = false;
  Result<bool> copy = no;
  ASSERT_TRUE(copy);
  EXPECT_FALSE(*copy);
  Result<bool> moved = std::move(copy);
  ASSERT_TRUE(moved);
  EXPECT_FALSE(*moved);

  Error e = Error::New("bad");
  Result<int> one = 1, alsoOne = 1, two = 2, failed = Fail(e), failedToo = Fail(e);
  EXPECT_TRUE(one == alsoOne);
  EXPECT_FALSE(one == two);
  EXPECT_TRUE(one == 1);
  EXPECT_FALSE(one == failed);
  EXPECT_TRUE(failed == failedToo);  // the same error object

  Status st = Ok();
  st = Fail(e);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), e);
  EXPECT_EQ(ErrOf(st), e);
  st = Ok();
  EXPECT_TRUE(st);
  EXPECT_FALSE(ErrOf(st));

  Result<long> widened = Result<int>(7);
  ASSERT_TRUE(widened);
  EXPECT_EQ(*widened, 7);
  Result<std::string> text = std::string("x");
  text = std::string("y");
  EXPECT_EQ(*text, "y");
  IgnoreError(Status(Fail(e)), "shows the one way to drop an error");
}
TEST(Chan, UnbufferedSendBlocksUntilTaken) {
  Chan<int> ch;
  std::atomic<bool> sent{false};
  std::thread t([&] {
    ch.Send(7);
    sent = true;
  });
  EXPECT_TRUE(Eventually([&] { return ch.WaitingSenders() == 1; })) << "the sender never waited for a receiver";
  EXPECT_FALSE(sent.load());
  auto v = ch.Recv();
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 7);
  t.join();
  EXPECT_TRUE(sent.load());
}

TEST(Chan, ReceiverMayDestroyTheChannelRightAfterTheHandOver) {
  // A channel on the receiver's stack is gone as soon as Recv returns; the
  // sender must not touch it after the hand-over (ASan checks).
  for (int i = 0; i < 300; ++i) {
    auto* ch = new Chan<int>();
    std::thread t([ch, i] { ch->Send(i); });
    EXPECT_EQ(ch->Recv(), i);
    delete ch;
    t.join();
  }
}

TEST(Chan, BufferedAndClose) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));
  ch.Close();
  EXPECT_FALSE(ch.Send(4));
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_EQ(ch.Recv(), std::nullopt);
}

TEST(Chan, CloseWakesBlockedSenderAndReceiver) {
  Chan<int> a, b;
  std::thread s([&] { EXPECT_FALSE(a.Send(1)); });
  std::thread r([&] { EXPECT_EQ(b.Recv(), std::nullopt); });
  // Both wait before the close, so the close is what wakes them.
  EXPECT_TRUE(Eventually([&] { return a.WaitingSenders() == 1 && b.WaitingReceivers() == 1; }));
  a.Close();
  b.Close();
  s.join();
  r.join();
}

TEST(Chan, TrySendUnbufferedNeedsWaitingReceiver) {
  Chan<int> ch;
  EXPECT_FALSE(ch.TrySend(1));
  std::thread r([&] { EXPECT_EQ(ch.Recv(), 5); });
  while (!ch.TrySend(5)) std::this_thread::yield();
  r.join();
}

TEST(Chan, SelectPicksReadyChannel) {
  Chan<int> a(1), b(1);
  int got = 0;
  std::thread t([&] {
    // Sent once the select waits on both: the value wakes it.
    EXPECT_TRUE(Eventually([&] { return a.WaitingReceivers() == 1 && b.WaitingReceivers() == 1; }));
    b.Send(9);
  });
  int idx =
      Select({Case(a, [&](std::optional<int> v) { got = *v; }), Case(b, [&](std::optional<int> v) { got = *v; })});
  t.join();
  EXPECT_EQ(idx, 1);
  EXPECT_EQ(got, 9);
  EXPECT_EQ(Select({Case(a, [](std::optional<int>) {})}, true), -1);
}

TEST(ManualClock, OneShotTimerFiresOnlyWhenDue) {
  auto clock = std::make_shared<ManualClock>();
  auto t = Timer::New(900 * Second, clock);
  clock->Advance(899 * Second);
  bool ready = false;
  t->C().TryRecv(&ready);
  EXPECT_FALSE(ready);
  clock->Advance(1 * Second);
  auto v = t->C().TryRecv(&ready);
  ASSERT_TRUE(ready);
  EXPECT_EQ(*v, clock->Now());
  EXPECT_FALSE(t->Stop());
  EXPECT_TRUE(t->Reset(5 * Second) == false);
  EXPECT_TRUE(t->Stop());
  clock->Advance(10 * Second);
  t->C().TryRecv(&ready);
  EXPECT_FALSE(ready);
}

TEST(ManualClock, TickerTicksEveryPeriodAndDropsMissed) {
  auto clock = std::make_shared<ManualClock>();
  auto tk = Ticker::New(10 * Second, clock);
  int ticks = 0;
  for (int i = 0; i < 5; ++i) {
    clock->Advance(10 * Second);
    bool ready = false;
    tk->C().TryRecv(&ready);
    ticks += ready;
  }
  EXPECT_EQ(ticks, 5);
  clock->Advance(100 * Second);  // ten ticks, one buffered
  EXPECT_EQ(tk->C().Len(), 1u);
  tk->Stop();
  EXPECT_EQ(clock->Pending(), 0u);
}

TEST(ManualClock, NextDeadlineIsTheEarliestWaitingCallback) {
  ManualClock clock;
  EXPECT_FALSE(clock.NextDeadline().has_value());
  auto start = clock.Now();
  uint64_t late = clock.Schedule(30 * Second, [] {});
  clock.Schedule(10 * Second, [] {});
  EXPECT_EQ(clock.NextDeadline(), start + 10 * Second);
  clock.Advance(10 * Second);
  EXPECT_EQ(clock.NextDeadline(), start + 30 * Second);
  clock.Cancel(late);
  EXPECT_FALSE(clock.NextDeadline().has_value());
}

TEST(ManualClock, SleepReturnsAfterAdvance) {
  auto clock = std::make_shared<ManualClock>();
  std::atomic<bool> woke{false};
  std::thread t([&] {
    clock->Sleep(24 * Hour);
    woke = true;
  });
  ASSERT_TRUE(clock->WaitForPending(1));
  EXPECT_FALSE(woke.load());
  clock->Advance(24 * Hour);
  t.join();
  EXPECT_TRUE(woke.load());
}

TEST(ManualClock, AfterFuncRunsAsTask) {
  auto clock = std::make_shared<ManualClock>();
  Chan<int> done(1);
  auto t = Timer::AfterFunc(
      0ns, [&] { done.Send(1); }, clock);
  clock->Advance(0ns);
  EXPECT_EQ(done.Recv(), 1);
}

// Expiries of AfterFunc timers are short tasks: one after another they run on
// the same kept worker, not on a thread started and ended for each. A count
// kept by the running thread shows it: a thread per expiry sees 1 each time.
// The timers fire in the order of their deadlines, and a stopped one never.
TEST(ManualClock, AfterFuncExpiriesRunOnKeptWorkers) {
  auto clock = std::make_shared<ManualClock>();
  Chan<std::pair<int, int>> ran(8);  // (timer, runs seen by its thread)
  auto body = [&](int n) {
    return [&ran, n] {
      static thread_local int runs = 0;
      ran.Send({n, ++runs});
    };
  };
  std::vector<std::shared_ptr<Timer>> timers;
  for (int n = 0; n < 5; ++n) timers.push_back(Timer::AfterFunc((n + 1) * Second, body(n), clock));
  auto stopped = Timer::AfterFunc(3 * Second, body(99), clock);
  EXPECT_TRUE(stopped->Stop());
  int most = 0;
  for (int n = 0; n < 5; ++n) {
    // The worker of the last expiry waits for work again before the next.
    ASSERT_TRUE(Eventually([] { return PooledFigures().idle >= 1 || PooledFigures().workers == 0; }));
    clock->Advance(1 * Second);
    auto r = ran.Recv();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, n);
    most = std::max(most, r->second);
  }
  EXPECT_GE(most, 2);  // 5 in a process of its own: one worker took them all
  clock->Advance(10 * Second);
  EXPECT_EQ(ran.Len(), 0u);
}

TEST(RealClock, TimerFires) {
  auto t = Timer::New(5ms);
  EXPECT_TRUE(t->C().Recv().has_value());
}

// The clock's thread waits for its earliest entry: an earlier one added while
// it waits for a far one fires on time, later ones added meanwhile change
// nothing, and the order of expiries is that of their deadlines.
TEST(RealClock, EarlierEntryAddedDuringALongWaitFiresFirst) {
  auto far = Timer::New(1h);
  auto clock = GetClockPtr();
  Chan<int> fired(8);
  clock->Schedule(300ms, [&] { fired.Send(3); });
  const uint64_t late = clock->Schedule(10min, [&] { fired.Send(99); });
  clock->Schedule(100ms, [&] { fired.Send(2); });
  clock->Schedule(20ms, [&] { fired.Send(1); });
  for (int want : {1, 2, 3}) {
    bool timedOut = false;
    auto got = fired.RecvFor(10s, &timedOut);
    ASSERT_FALSE(timedOut) << "expiry " << want << " never came";
    EXPECT_EQ(got, want);
  }
  EXPECT_TRUE(clock->Cancel(late));
  far->Stop();
}

TEST(Task, GuardCatchesAndTaskEnds) {
  Chan<Fault> faults(1);
  Chan<int> after(1);
  Go([] { throw std::runtime_error("index out of range"); }, [&](const Fault& f) { faults.Send(f); });
  auto f = faults.Recv();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->message, "index out of range");
  EXPECT_FALSE(f->stack.empty());
  Go([&] { after.Send(1); });
  EXPECT_EQ(after.Recv(), 1);
}

struct DurCase {
  int64_t ns;
  const char* text;
};
class DurationText : public ::testing::TestWithParam<DurCase> {};
TEST_P(DurationText, MatchesGo) { EXPECT_EQ(FormatDuration(Duration(GetParam().ns)), GetParam().text); }
INSTANTIATE_TEST_SUITE_P(Go, DurationText,
                         ::testing::Values(DurCase{0, "0s"}, DurCase{1, "1ns"}, DurCase{1500, "1.5\u00b5s"},
                                           DurCase{250000000, "250ms"}, DurCase{1500000000, "1.5s"},
                                           DurCase{10000000000, "10s"}, DurCase{60000000000, "1m0s"},
                                           DurCase{3600000000000, "1h0m0s"}, DurCase{1800000000000, "30m0s"},
                                           DurCase{604800000000000, "168h0m0s"}, DurCase{-90000000000, "-1m30s"},
                                           DurCase{3723000000001, "1h2m3.000000001s"}));

TEST(GoFmt, TimesAndLists) {
  setenv("TZ", "UTC", 1);
  tzset();
  TimePoint t = TimePoint(std::chrono::seconds(1767225600)) + 500ms;
  EXPECT_EQ(FormatRFC3339(t), "2026-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(t), "2026-01-01T00:00:00.5Z");
  EXPECT_EQ(FormatGoTime(t), "2026-01-01 00:00:00.5 +0000 UTC");
  EXPECT_EQ(ParseRFC3339("2026-01-01T00:00:00.5Z"), t);
  EXPECT_EQ(ParseRFC3339("2026-01-01T01:00:00.5+01:00"), t);
  EXPECT_FALSE(ParseRFC3339("2026-01-01 00:00:00Z"));
  EXPECT_EQ(GoList(std::vector<int>{1, 2, 3}), "[1 2 3]");
  EXPECT_EQ(GoList(std::vector<std::string>{}), "[]");
  EXPECT_EQ(GoQuote("a\"b\n"), "\"a\\\"b\\n\"");
  EXPECT_EQ(Hex(std::vector<uint8_t>{0x0a, 0xff}), "0aff");
  EXPECT_EQ(Unhex("0AfF"), (std::vector<uint8_t>{0x0a, 0xff}));
  EXPECT_FALSE(Unhex("0g"));
}

TEST(Json, CaseInsensitiveKeysAndOmitEmpty) {
  Json j = Json::parse(R"({"LogDir":"/x","log_level":"info"})");
  std::string dir;
  EXPECT_TRUE(ReadKey(j, "logdir", dir));
  EXPECT_EQ(dir, "/x");
  int n = 5;
  EXPECT_FALSE(ReadKey(j, "log_level", n));
  EXPECT_TRUE(ReadKey(j, "missing", n));
  EXPECT_EQ(n, 5);
  Json o = Json::object();
  PutOmitEmpty(o, "a", 0);
  PutOmitEmpty(o, "b", std::string());
  PutOmitEmpty(o, "c", 2);
  EXPECT_EQ(o.dump(), R"({"c":2})");
  EXPECT_FALSE(ParseJson("{"));
}

// Outside input of the wrong kind is an error value and leaves the record as
// it was, not half overwritten.
TEST(Json, ReadIntoReportsWrongKindsAndKeepsTheRecord) {
  readinto::Pair p{"old", 3};
  auto bad = ReadInto(Json::parse(R"({"name":"new","count":"many"})"), p);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("type must be number"), std::string::npos) << bad.error().Text();
  EXPECT_EQ(p.name, "old");
  EXPECT_EQ(p.count, 3);
  ASSERT_TRUE(ReadInto(Json::parse(R"({"count":7})"), p));
  EXPECT_EQ(p.name, "old");  // keys that are absent keep their values
  EXPECT_EQ(p.count, 7);
}

// Local zone abbreviations are read from the conversion of the parsed time
// itself, not from the C library's global zone names, which every other
// thread's local-time conversion rewrites (for a moment to nothing) while it
// runs: parsing must give the right time while other threads convert.
TEST(LocalTimeText, ParsesTheLocalZoneWhileOtherThreadsConvert) {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  struct Row {
    const char* text;
    long long unix;
  } rows[] = {
      {"Thu 2026-01-01 01:00:00 CET", 1767225600},   // standard time
      {"Thu 2026-07-02 13:00:00 CEST", 1782990000},  // daylight time
      {"Thu 2026-07-02 13:00:00 UTC", 1782997200},   // not the local zone
  };
  for (const auto& r : rows) {
    auto t = base::ParseTriggerTime(r.text);
    ASSERT_TRUE(t) << r.text << ": " << t.error().Text();
    EXPECT_EQ(*t, base::TimePoint(std::chrono::seconds(r.unix))) << r.text;
  }
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> converters, parsers;
  for (int i = 0; i < 2; ++i) {
    converters.emplace_back([&] {
      std::time_t t = 1767225600;
      std::tm tm{};
      while (!stop) {
        localtime_r(&t, &tm);
        t += 3600;
      }
    });
  }
  for (int i = 0; i < 4; ++i) {
    parsers.emplace_back([&, i] {
      const Row& r = rows[i % 2];
      for (int k = 0; k < 5000; ++k) {
        auto t = base::ParseTriggerTime(r.text);
        if (!t || *t != base::TimePoint(std::chrono::seconds(r.unix))) ++wrong;
      }
    });
  }
  for (auto& t : parsers) t.join();
  stop = true;
  for (auto& t : converters) t.join();
  EXPECT_EQ(wrong, 0);
  unsetenv("TZ");
  tzset();
}
