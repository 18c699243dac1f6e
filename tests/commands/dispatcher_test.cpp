// The dispatcher's machinery, through rows that only this test program has: exact names,
// parameter extraction in declaration order with the exact rejection texts, main and task mode,
// one answer per invocation, and the reply encoding.

#include "commands/dispatcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <stdexcept>
#include <thread>

namespace qv {
namespace {

using namespace std::chrono_literals;

struct Marker {};  // a managed-state type for the "state not managed" case

// Runs detached tasks on threads the fixture joins, so nothing outlives a test.
class ThreadSpawner {
  public:
    ~ThreadSpawner() { join(); }
    TaskSpawner spawner() {
        return TaskSpawner{[this](std::function<void()> task) {
            std::lock_guard<std::mutex> lock(mutex_);
            threads_.emplace_back(std::move(task));
        }};
    }
    void join() {
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            threads.swap(threads_);
        }
        for (auto& t : threads) t.join();
    }

  private:
    std::mutex mutex_;
    std::vector<std::thread> threads_;
};

// A gate the task row waits on, so a test decides when its body may finish.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            open = true;
        }
        cv.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait_for(lock, 10s, [&] { return open; });
    }
};

OrderedJson echo(const CommandCall& call) {
    OrderedJson out = OrderedJson::object();
    out["id"] = call.arg<std::string>("id");
    out["generation"] = call.arg<uint64_t>("generation");
    out["cols"] = call.arg<uint16_t>("cols");
    const uint32_t* n = call.opt_arg<uint32_t>("n");
    out["n"] = n ? OrderedJson(*n) : OrderedJson(nullptr);
    const RawBytes* bytes = call.opt_arg<RawBytes>("bytes");
    out["bytes"] = bytes ? OrderedJson(*bytes) : OrderedJson(nullptr);
    const auto* list = call.opt_arg<std::vector<std::string>>("names");
    out["names"] = list ? OrderedJson(*list) : OrderedJson(nullptr);
    return out;
}

CommandTable test_table(Gate& gate) {
    CommandTable t;
    t.add(
        {"test_params",
         {arg_param("id", ArgKind::Text), arg_param("generation", ArgKind::U64),
          arg_param("cols", ArgKind::U16), arg_param("n", ArgKind::U32, true),
          arg_param("bytes", ArgKind::ByteList, true), arg_param("names", ArgKind::TextList, true)},
         CommandMode::Main,
         [](CommandCall& call) { return reply_value(echo(call)); }});
    t.add({"test_no_args", {}, CommandMode::Main, [](CommandCall&) { return no_result(); }});
    t.add({"test_needs_state",
           {state_param<Marker>("marker"), arg_param("id", ArgKind::Text)},
           CommandMode::Main,
           [](CommandCall&) { return no_result(); }});
    t.add({"test_fails", {}, CommandMode::Main, [](CommandCall&) {
               return reject_text("terminal session has ended");
           }});
    t.add({"test_throws", {}, CommandMode::Main, [](CommandCall&) -> CommandResult {
               throw std::runtime_error("lock poisoned: a previous holder failed");
           }});
    t.add({"test_encoded", {}, CommandMode::Main, [](CommandCall&) {
               return reply_encoded(R"({"bytes":[1,2]})");
           }});
    t.add({"test_task",
           {arg_param("id", ArgKind::Text)},
           CommandMode::Task,
           [&gate](CommandCall& call) -> CommandResult {
               gate.wait();
               return reply_value(OrderedJson(call.arg<std::string>("id")));
           }});
    t.add({"test_reply",
           {arg_param("value", ArgKind::Any)},
           CommandMode::Main,
           [](CommandCall& call) -> CommandResult {
               // Written back through the ordered form, as a body that builds records does.
               return reply_value(OrderedJson::parse(call.arg<Json>("value").dump()));
           }});
    return t;
}

class Dispatcher : public ::testing::Test {
  protected:
    Dispatcher() : table_(test_table(gate_)) {
        shell_->manage(std::make_shared<TaskSpawner>(threads_.spawner()));
    }
    ~Dispatcher() override {
        gate_.release();
        threads_.join();
    }

    // Dispatches one call and returns its answer: a reply's text, or "reject:" and the value.
    std::future<std::string> send(const std::string& name, std::variant<Json, RawBytes> payload) {
        auto promise = std::make_shared<std::promise<std::string>>();
        auto answers = answers_;
        ReplyChannel channel([promise, answers](Answer a) {
            answers->fetch_add(1);
            promise->set_value(a.ok ? a.json : "reject:" + a.json);
        });
        dispatch_invocation(shell_, Invocation{name, std::move(payload), channel}, table_);
        return promise->get_future();
    }
    std::string call(const std::string& name, const std::string& payload_json) {
        auto f = send(name, Json::parse(payload_json));
        if (f.wait_for(5s) != std::future_status::ready) return "<no answer>";
        return f.get();
    }

    Gate gate_;
    ThreadSpawner threads_;
    std::shared_ptr<RecordingShell> shell_ = std::make_shared<RecordingShell>();
    CommandTable table_;
    std::shared_ptr<std::atomic<int>> answers_ = std::make_shared<std::atomic<int>>(0);
};

std::string rejected(const std::string& text) {
    return "reject:" + json_quote(text);
}

TEST_F(Dispatcher, NamesMatchExactlyAndOthersAreNotFound) {
    EXPECT_EQ(call("test_no_args", "{}"), "null");
    for (const char* name : {"Test_no_args", "test_no_args ", " test_no_args", "test_no_arg",
                             "test_no_argss", "", "x_test_no_args"}) {
        EXPECT_EQ(call(name, "{}"), rejected(std::string("Command ") + name + " not found"))
            << name;
    }
    // invoke_handler itself leaves an unknown name unanswered and says so.
    bool answered = false;
    ReplyChannel ch([&](Answer) { answered = true; });
    EXPECT_FALSE(invoke_handler(shell_, Invocation{"nope", Json::object(), ch}, table_));
    EXPECT_FALSE(answered);
}

TEST_F(Dispatcher, ArgumentsAreCheckedInDeclarationOrderWithExactTexts) {
    const std::string p = "invalid args `";
    struct Case {
        const char* payload;
        std::string answer;
    } cases[] = {
        {R"({"id":"a","generation":7,"cols":80})",
         R"({"id":"a","generation":7,"cols":80,"n":null,"bytes":null,"names":null})"},
        // Missing keys, and a payload that is no object, name the first missing key.
        {"{}",
         rejected(p +
                  "id` for command `test_params`: command test_params missing required key id")},
        {"[1,2]",
         rejected(p +
                  "id` for command `test_params`: command test_params missing required key id")},
        {"null",
         rejected(p +
                  "id` for command `test_params`: command test_params missing required key id")},
        {R"({"id":"a"})", rejected(p + "generation` for command `test_params`: command test_params "
                                       "missing required key generation")},
        // A required key set to null is a value of the wrong kind.
        {R"({"id":null,"generation":1,"cols":1})",
         rejected(p + "id` for command `test_params`: invalid type: null, expected a string")},
        // The first failing parameter decides; later ones are not looked at.
        {R"({"id":5,"generation":-1})",
         rejected(p +
                  "id` for command `test_params`: invalid type: integer `5`, expected a string")},
        {R"({"id":"a","generation":-1,"cols":1})",
         rejected(p + "generation` for command `test_params`: invalid value: integer `-1`, "
                      "expected an unsigned 64-bit integer")},
        {R"({"id":"a","generation":1.5,"cols":1})",
         rejected(p + "generation` for command `test_params`: invalid type: floating point `1.5`, "
                      "expected an unsigned 64-bit integer")},
        {R"({"id":"a","generation":5.0,"cols":1})",
         rejected(p + "generation` for command `test_params`: invalid type: floating point `5.0`, "
                      "expected an unsigned 64-bit integer")},
        {R"({"id":"a","generation":"5","cols":1})",
         rejected(p + "generation` for command `test_params`: invalid type: string \"5\", expected "
                      "an unsigned 64-bit integer")},
        {R"({"id":"a","generation":18446744073709551616,"cols":1})",
         rejected(p + "generation` for command `test_params`: invalid type: floating point "
                      "`1.8446744073709552e+19`, expected an unsigned 64-bit integer")},
        {R"({"id":"a","generation":1,"cols":70000})",
         rejected(p + "cols` for command `test_params`: invalid value: integer `70000`, expected "
                      "an unsigned 16-bit integer")},
        {R"({"id":"a","generation":1,"cols":1,"n":4294967296})",
         rejected(p + "n` for command `test_params`: invalid value: integer `4294967296`, expected "
                      "an unsigned 32-bit integer")},
        {R"({"id":"a","generation":1,"cols":1,"bytes":[1,256]})",
         rejected(p + "bytes` for command `test_params`: invalid value: integer `256`, expected a "
                      "byte (0 to 255)")},
        {R"({"id":"a","generation":1,"cols":1,"bytes":"AQI="})",
         rejected(p + "bytes` for command `test_params`: invalid type: string \"AQI=\", expected a "
                      "sequence of bytes")},
        {R"({"id":"a","generation":1,"cols":1,"names":["x",{}]})",
         rejected(p + "names` for command `test_params`: invalid type: a map, expected a string")},
        // Edges of the ranges, optional keys given as null, extra members ignored.
        {R"({"id":"","generation":18446744073709551615,"cols":65535,"n":null,"bytes":[0,65,255],"names":[],"x":1})",
         R"({"id":"","generation":18446744073709551615,"cols":65535,"n":null,"bytes":[0,65,255],"names":[]})"},
        {R"({"id":"a","generation":0,"cols":0,"n":4294967295})",
         R"({"id":"a","generation":0,"cols":0,"n":4294967295,"bytes":null,"names":null})"},
    };
    for (const auto& c : cases) EXPECT_EQ(call("test_params", c.payload), c.answer) << c.payload;
    // Values built in code hold small integers signed; they read the same as parsed ones.
    EXPECT_EQ(send("test_params", Json{{"id", "a"}, {"generation", 7}, {"cols", 80}}).get(),
              R"({"id":"a","generation":7,"cols":80,"n":null,"bytes":null,"names":null})");
    EXPECT_EQ(send("test_params", Json{{"id", "a"}, {"generation", -7}, {"cols", 80}}).get(),
              rejected(p + "generation` for command `test_params`: invalid value: integer `-7`, "
                           "expected an unsigned 64-bit integer"));
}

TEST_F(Dispatcher, MissingStateAndBytesPayloads) {
    EXPECT_EQ(
        call("test_needs_state", R"({"id":"a"})"),
        rejected("state not managed for field `marker` on command `test_needs_state`. You must "
                 "call `.manage()` before using this command"));
    shell_->manage(std::make_shared<Marker>());
    EXPECT_EQ(call("test_needs_state", R"({"id":"a"})"), "null");

    // Raw bytes: refused for the first argument; a command without arguments ignores them.
    auto f = send("test_params", RawBytes{1, 2, 3});
    EXPECT_EQ(f.get(),
              rejected("invalid args `id` for command `test_params`: command test_params "
                       "expected a value for key id but the IPC call used a bytes payload"));
    EXPECT_EQ(send("test_no_args", RawBytes{1}).get(), "null");
}

TEST_F(Dispatcher, BodyErrorsAreRejectedAsJsonStrings) {
    EXPECT_EQ(call("test_fails", "{}"), rejected("terminal session has ended"));
    // A body that fails by an exception (a broken lock) fails alone, with one answer.
    EXPECT_EQ(call("test_throws", "{}"), rejected("lock poisoned: a previous holder failed"));
    // A body that wrote its own JSON text is answered with it unchanged.
    EXPECT_EQ(call("test_encoded", "{}"), R"({"bytes":[1,2]})");
}

TEST_F(Dispatcher, TaskCommandsAnswerFromTheirTaskAfterLaterCalls) {
    // The task's body waits; a later main-thread call is answered first.
    auto task = send("test_task", Json{{"id", "slow"}});
    EXPECT_EQ(task.wait_for(50ms), std::future_status::timeout);
    EXPECT_EQ(call("test_no_args", "{}"), "null");
    gate_.release();
    ASSERT_EQ(task.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(task.get(), "\"slow\"");

    // Its argument error is answered by the task too, on the task's thread.
    std::promise<std::thread::id> where;
    ReplyChannel ch([&](Answer a) {
        EXPECT_EQ(a.json, json_quote("invalid args `id` for command `test_task`: command test_task "
                                     "missing required key id"));
        where.set_value(std::this_thread::get_id());
    });
    EXPECT_TRUE(invoke_handler(shell_, Invocation{"test_task", Json::object(), ch}, table_));
    auto id = where.get_future();
    ASSERT_EQ(id.wait_for(5s), std::future_status::ready);
    EXPECT_NE(id.get(), std::this_thread::get_id());
}

TEST_F(Dispatcher, EveryInvocationIsAnsweredExactlyOnce) {
    gate_.release();
    std::vector<std::future<std::string>> pending;
    const char* names[] = {"test_no_args", "test_fails", "test_task", "missing", "test_params"};
    for (int i = 0; i < 40; ++i) pending.push_back(send(names[i % 5], Json{{"id", "x"}}));
    for (auto& f : pending) ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    threads_.join();
    EXPECT_EQ(answers_->load(), 40);
}

TEST_F(Dispatcher, ReplyEncoding) {
    struct Case {
        OrderedJson value;
        std::string text;
    } cases[] = {
        {OrderedJson(nullptr), "null"},
        {OrderedJson("q\"b\\\b\t\n\f\r\x01\x1f é"), R"("q\"b\\\b\t\n\f\r\u0001\u001f é")"},
        {OrderedJson(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
        {OrderedJson(f32_json_number(1.15f)), "1.15"},
        {OrderedJson(RawBytes{0, 0x41, 0xff}), "[0,65,255]"},
        {OrderedJson::parse(R"({"z":1,"a":[true,false],"m":{}})"),
         R"({"z":1,"a":[true,false],"m":{}})"},
    };
    for (const auto& c : cases) {
        auto text = encode_reply(c.value);
        ASSERT_TRUE(text.ok());
        EXPECT_EQ(*text, c.text);
    }
    // Text that is not UTF-8 (process output, file names) still encodes.
    auto bad = encode_reply(OrderedJson(std::string("a\xff") + "b"));
    ASSERT_TRUE(bad.ok());
    EXPECT_EQ(*bad,
              "\"a\xef\xbf\xbd"
              "b\"");
    EXPECT_EQ(call("test_reply", R"({"value":{"b":[1,2],"a":"x"}})"), R"({"a":"x","b":[1,2]})");
}

}  // namespace
}  // namespace qv
