// DoScript and its environments: value rules, error texts, isolation, require, limits, console.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "service/flow/script/env.h"
#include "service/flow/script/pool.h"
#include "service/flow/script/script.h"
#include "test/support/process.h"

namespace ostrel::flow::script {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Redirects a standard stream (1 or 2) into a file for the lifetime of the object.
class CaptureFd {
 public:
  // The flush comes before the switch, so that text already buffered reaches the real stream and
  // not the file. The duplicate in saved_ is what Stop later puts back.
  explicit CaptureFd(int fd) : fd_(fd) {
    dir_ = testing::MakeTempDir("ostrel-script");
    path_ = dir_ + "/captured";
    std::fflush(nullptr);
    saved_ = dup(fd_);
    const int file = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(file, fd_);
    // The stream's own descriptor now refers to the file, so this extra one is no longer needed.
    close(file);
  }
  ~CaptureFd() {
    // Stop must come first: it restores the stream and reads the file, which lies in the directory
    // removed next.
    Stop();
    testing::RemoveTree(dir_);
  }
  // Restores the stream and returns what was written meanwhile.
  std::string Stop() {
    // saved_ doubles as the flag that the capture is still on. A second call, such as the
    // destructor's after an explicit one, skips the block and returns the text kept from the
    // first.
    if (saved_ >= 0) {
      // Output still in the stdio buffers belongs to the capture, so it has to reach the file
      // before the descriptor is switched back.
      std::fflush(nullptr);
      dup2(saved_, fd_);
      close(saved_);
      saved_ = -1;
      text_ = testing::ReadFile(path_);
    }
    return text_;
  }

 private:
  int fd_;
  int saved_ = -1;
  std::string dir_, path_, text_;
};

// Keeps the lines a script writes with its console.
class KeptLines final : public Console {
 public:
  // The view is copied into a string, so the kept lines do not depend on the caller's buffer.
  void Line(std::string_view text) override { lines.emplace_back(text); }
  std::vector<std::string> lines;
};

// Restores the default limits after tests that change them.
class ScriptTest : public ::testing::Test {
 protected:
  void TearDown() override { SetScriptLimits(ScriptLimits{}); }
};

// Parses the document and wraps it as the single argument of the handler. Unmarshal's result is
// true on an error, hence EXPECT_FALSE; a bad document marks the test failed but does not end it.
util::json::List Args(std::string_view json) {
  util::json::Value v;
  EXPECT_FALSE(util::json::Unmarshal(json, v)) << json;
  return util::json::List{v};
}

// Runs `return <expr>` as a handler with c = the given document, without the trace lines.
Result<ScriptValue> Eval(std::string_view expr, std::string_view c = "{}") {
  // The doubled braces are fmt's escape for literal ones. No console is passed, so whatever the
  // expression logs goes nowhere.
  return script::Run(fmt::format("function handler(c) {{ return {} }}", expr), Args(c));
}

// ---- Typed and text forms --------------------------------------------------------------------

struct FormCase {
  const char* expr;
  util::json::Value typed;
  std::optional<std::string> text;  // nullopt: not checked
};

TEST_F(ScriptTest, ExportAndToStringFollowTheRules) {
  // Each row runs with c.n = 5 and c.f = 1.5. A whole number that fits int64 is exported as an
  // integer, so 1.5 * 2 gives int64 3. Two whole values stay doubles: -0, whose sign an integer
  // would lose, and 2^63, which is one above the int64 maximum, while -2^63 just fits. A surrogate
  // pair becomes one four-byte UTF-8 character; a lone surrogate becomes U+FFFD.
  const FormCase cases[] = {
      {"c.n + 1", util::json::Value(int64_t{6}), "6"},
      {"c.f * 2", util::json::Value(int64_t{3}), "3"},
      {"0.1 + 0.2", util::json::Value(0.30000000000000004), "0.30000000000000004"},
      {"1e21", util::json::Value(1e21), "1e+21"},
      {"1.5", util::json::Value(1.5), "1.5"},
      {"-0", util::json::Value(-0.0), "0"},
      {"-Math.pow(2, 63)", util::json::Value(INT64_MIN), "-9223372036854776000"},
      {"Math.pow(2, 63)", util::json::Value(9223372036854775808.0), "9223372036854776000"},
      {"'abc'", util::json::Value("abc"), "abc"},
      {"true", util::json::Value(true), "true"},
      {"null", util::json::Value(), "null"},
      {"undefined", util::json::Value(), "undefined"},
      {"[1, 'a', null, [2]]", util::json::Value::parse(R"([1,"a",null,[2]])"), "1,a,,2"},
      {"({a: 1, b: {c: 'x'}})", util::json::Value::parse(R"({"a":1,"b":{"c":"x"}})"),
       "[object Object]"},
      {"new Date(0)", util::json::Value("1970-01-01T00:00:00.000Z"), std::nullopt},
      {"function f() {}", util::json::Value(), std::nullopt},
      {"'\\uD83D\\uDE00'", util::json::Value("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80"},
      {"'a\\uD800b'",
       util::json::Value("a\xEF\xBF\xBD"
                         "b"),
       "a\xEF\xBF\xBD"
       "b"},
  };
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.expr);
    auto r = Eval(c.expr, R"({"n":5,"f":1.5})");
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->typed, c.typed);
    // The type is checked apart from the value, so an integer 3 in place of a double 3.0 is caught
    // even if the comparison counts them as equal.
    EXPECT_EQ(r->typed.type(), c.typed.type()) << r->typed.dump();
    // 0.0 and -0.0 compare equal, so only the sign bit can show that the minus survived.
    if (c.typed.is_number_float()) {
      EXPECT_EQ(std::signbit(r->typed.get<double>()), std::signbit(c.typed.get<double>()));
    }
    if (c.text) {
      EXPECT_EQ(r->text, *c.text);
    }
  }
  // NaN is unequal to itself, so it cannot be a row of the table, whose check is an equality.
  auto nan = Eval("0 / 0");
  ASSERT_TRUE(nan.ok());
  EXPECT_TRUE(nan->typed.is_number_float() && std::isnan(nan->typed.get<double>()));
  EXPECT_EQ(nan->text, "NaN");
}

TEST_F(ScriptTest, HandedInObjectsComeBackWithTheirOwnMembers) {
  // Variables are doubles; a map handed in and returned keeps them, new numbers become int64.
  const char* c = R"({"o":{"a":1000000,"k":"v"},"l":[1,2.5]})";
  auto same = Eval("c.o", c);
  ASSERT_TRUE(same.ok()) << same.error().Text();
  // The print form tells the two kinds of number apart: a double of a million prints as 1e+06, an
  // int64 as 1000000.
  EXPECT_EQ(util::json::PrintForm(same->typed), "map[a:1e+06 k:v]");

  auto changed = Eval("(c.o.x = 2, c.o.k = 'w', c.o)", c);
  ASSERT_TRUE(changed.ok()) << changed.error().Text();
  EXPECT_EQ(util::json::PrintForm(changed->typed), "map[a:1e+06 k:w x:2]");
  // Writing to a handed-in map converts only what was written: x is a new number and becomes an
  // integer, while the untouched a above is still a double.
  EXPECT_TRUE(changed->typed["x"].is_number_integer());

  auto copy = Eval("({a: c.o.a})", c);
  ASSERT_TRUE(copy.ok());
  // The same number read into an object the script built itself follows the rule for new numbers
  // and comes out as int64, unlike in c.o returned as it is.
  EXPECT_EQ(util::json::PrintForm(copy->typed), "map[a:1000000]");

  auto list = Eval("c.l", c);
  ASSERT_TRUE(list.ok());
  // The element is the whole number 1, which a freshly made list would export as an integer; as
  // part of a handed-in list it stays a double.
  EXPECT_TRUE(list->typed[0].is_number_float());
  EXPECT_EQ(list->text, "1,2.5");

  auto member = Eval("c.o.k", c);
  ASSERT_TRUE(member.ok());
  EXPECT_EQ(member->typed, "v");
}

TEST_F(ScriptTest, ArgumentsBecomeJavaScriptValues) {
  // Joining the checks into one string lets a single comparison cover them. The key "__proto__"
  // must arrive as an ordinary member: the prototype of c.p stays Object.prototype, and reading
  // the member gives 7.
  auto r = Eval(
      "[typeof c.m, Array.isArray(c.l), typeof c.l[0], typeof c.s, c.b === true, c.z === null,"
      " Object.getPrototypeOf(c.p) === Object.prototype, c.p.__proto__.x].join()",
      R"({"m":{"k":1},"l":[1],"s":"x","b":true,"z":null,"p":{"__proto__":{"x":7}}})");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->text, "object,true,number,string,true,true,true,7");

  // int64 arguments (as other callers may pass) arrive as numbers.
  auto i = script::Run("function handler(a, b) { return a + b }",
                       util::json::List{util::json::Value(int64_t{40}), util::json::Value(2.0)});
  ASSERT_TRUE(i.ok()) << i.error().Text();
  // The int64 40 and the double 2.0 meet as plain JavaScript numbers; their sum is whole and so is
  // exported as int64.
  EXPECT_EQ(i->typed, util::json::Value(int64_t{42}));
}

TEST_F(ScriptTest, ResultsThatCannotBeUsedFailTheHandler) {
  // Bounds the export as well: an array with a length of 4e9 costs the script next to nothing, but
  // writing it out element by element would not fit in 16 MiB.
  SetScriptLimits({std::chrono::seconds(10), size_t{16} << 20});
  const struct {
    const char* expr;
    const char* error;
  } cases[] = {
      {"(function () { var o = {}; o.self = o; return o })()",
       "脚本函数执行错误,TypeError: cyclic result cannot be used"},
      {"(function () { var a = []; a.length = 4e9; return a })()",
       "脚本函数执行错误,RangeError: result too large"},
      {"({toString: function () { throw new Error('no text') }})",
       "脚本函数执行错误,Error: no text"},
  };
  // In these rows the handler itself returns normally. The failure comes while its result is
  // turned into the typed or the text form, and it is still reported with the handler's prefix.
  for (const auto& c : cases) {
    auto r = Eval(c.expr);
    ASSERT_FALSE(r.ok()) << c.expr;
    EXPECT_EQ(r.error().Text(), c.error);
  }
  // A value shared many times is not cyclic and is exported in full.
  auto shared = Eval("(function () { var o = {k: 1}; return [o, o] })()");
  ASSERT_TRUE(shared.ok()) << shared.error().Text();
  // The second appearance of o is not inside the first, so the cycle check must let it pass and
  // both places get the full map.
  EXPECT_EQ(util::json::PrintForm(shared->typed), "[map[k:1] map[k:1]]");
}

// ---- Errors ----------------------------------------------------------------------------------

TEST_F(ScriptTest, ErrorTextsNameWhereTheScriptFailed) {
  // The prefix names the stage. The first covers compiling and running the top level, the second a
  // handler that is absent or not a function, the third the call itself. A thrown value that is no
  // Error, such as 'plain', is shown as its own text without a class name.
  const struct {
    const char* program;
    const char* prefix;  // the whole text when exact
    bool exact;
  } cases[] = {
      {"function handler(c) { return 1 + }", "脚本执行错误,SyntaxError", false},
      {"throw new Error('boom'); function handler(c) {}", "脚本执行错误,Error: boom", true},
      {"var x = 1", "脚本函数获取错误", true},
      {"var handler = 5", "脚本函数获取错误", true},
      {"function handler(c) { return x }",
       "脚本函数执行错误,ReferenceError: identifier 'x' undefined", true},
      {"function handler(c) { return c.n.toUpperCase() }", "脚本函数执行错误,TypeError", false},
      {"function handler(c) { throw 'plain' }", "脚本函数执行错误,plain", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto r = script::Run(c.program, Args(R"({"n":5})"));
    ASSERT_FALSE(r.ok());
    if (c.exact) {
      EXPECT_EQ(r.error().Text(), c.prefix);
    } else {
      // For these rows only the stage and the error class are fixed; the engine's wording after
      // them is left open.
      EXPECT_THAT(r.error().Text(), StartsWith(c.prefix));
    }
  }
}

// The values a script reads may be secret: only the script templates' trace, which follows the
// log settings, may show them.
TEST_F(ScriptTest, DoScriptWritesNothingOnStandardOutput) {
  CaptureFd out(1);
  KeptLines console;
  auto ok =
      DoScript("function handler(c) { return c.n + c.s }", Args(R"({"n":5,"s":"x"})"), console);
  auto bad = DoScript("function handler(c) { return c.n +", Args(R"({"n":5,"s":"x"})"), console);
  // Captured output is collected before the first assertion, so that a failure message of the test
  // goes to the real stream and not into the file.
  const std::string text = out.Stop();
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_EQ(ok->text, "5x");
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().Text(), StartsWith("脚本执行错误,SyntaxError"));
  EXPECT_EQ(text, "");
}

// ---- Environments ----------------------------------------------------------------------------

// Environments serve evaluation after evaluation: the next evaluation on the same heap must see
// it exactly as built, whatever the one before did to it.
TEST_F(ScriptTest, NothingAScriptSetsIsSeenByTheNext) {
  // The change is made in the program's top level, and the check runs as a separate program on the
  // same heap. The rows cover built-in prototypes, globals of several kinds, both libraries, and
  // the console and require functions.
  const struct {
    const char* does;   // program text run before the handler
    const char* check;  // an expression the next evaluation returns
    const char* sees;
  } cases[] = {
      {"Object.prototype.polluted = 1", "typeof ({}).polluted", "undefined"},
      {"Array.prototype.push = function () { return 'mine' }", "[1].push(2)", "2"},
      {"String.prototype.trim = null", "' a '.trim()", "a"},
      {"delete JSON.stringify", "JSON.stringify([1])", "[1]"},
      {"leaked = 1", "typeof leaked", "undefined"},
      {"var declared = 1", "typeof declared", "undefined"},
      {"this.onGlobal = 1", "typeof this.onGlobal", "undefined"},
      {"Object.defineProperty(this, 'fixed', {value: 1})", "typeof fixed", "undefined"},
      {"function handlerHelper() {}", "typeof handlerHelper", "undefined"},
      {"_.max = function () { return 'mine' }", "_.max([1, 2])", "2"},
      {"_.mixin({leaked: function () {}})", "typeof _.leaked", "undefined"},
      {"require('lodash').VERSION = 'mine'", "_.VERSION", "4.17.15"},
      {"moment.fn.format = function () { return 'mine' }", "moment.utc(0).format('YYYY')", "1970"},
      {"moment.defineLocale('xx', {}); moment.locale('xx')", "moment.locale()", "en"},
      {"moment = 1; _ = 2", "typeof moment + typeof _", "functionfunction"},
      {"console.log = null", "typeof console.log", "function"},
      {"require = null", "typeof require", "function"},
  };
  const std::shared_ptr<EnvironmentPool> pool = CurrentPool();
  // A text naming a library gets an environment with both loaded, any other a lazy one: every
  // case runs in both kinds of heap.
  for (const char* kind : {"moment", "1"}) {
    // Take chooses by the text it is given, and here that is kind and not the script. So even a
    // row that uses _ or moment also runs in a lazy heap, where the library is loaded during the
    // evaluation.
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.does) + " in " + kind);
      auto env = pool->Take(kind);
      ASSERT_TRUE(env.ok()) << env.error().Text();
      const int served = (*env)->Evaluations();
      auto did = Evaluate(**env, fmt::format("{}; function handler(c) {{ return 1 }}", c.does),
                          Args("{}"));
      ASSERT_TRUE(did.ok()) << did.error().Text();
      // The environment has to be back in the pool before the next Take, or that call could not
      // hand out the same heap.
      pool->Give(std::move(*env));

      auto again = pool->Take(kind);
      ASSERT_TRUE(again.ok()) << again.error().Text();
      // Without this the test could pass for the wrong reason: a different, untouched heap would
      // show no traces either. One more evaluation than before identifies the heap just used.
      ASSERT_EQ((*again)->Evaluations(), served + 1) << "not the same heap";
      auto r = Evaluate(**again, fmt::format("function handler(c) {{ return {} }}", c.check),
                        Args("{}"));
      // A failed evaluation is compared by its error text, so the message shows what went wrong
      // instead of reading a result that is not there.
      EXPECT_EQ(r.ok() ? r->text : r.error().Text(), c.sees);
      pool->Give(std::move(*again));
    }
  }
}

// A heap put back as built still draws new random numbers.
TEST_F(ScriptTest, EachEvaluationDrawsItsOwnRandomNumbers) {
  // A set drops duplicates, so five entries at the end mean that no two evaluations drew the same
  // pair.
  std::set<std::string> drawn;
  for (int i = 0; i < 5; ++i) {
    // Covers the engine's generator and lodash's function on top of it.
    auto r = Eval("Math.random() + ' ' + _.random(1e9)");
    ASSERT_TRUE(r.ok()) << r.error().Text();
    drawn.insert(r->text);
  }
  EXPECT_EQ(drawn.size(), 5u);
}

// Lazily loaded libraries must be indistinguishable from loaded ones.
TEST_F(ScriptTest, LazyLibrariesBehaveLikeLoadedOnes) {
  // Several rows use a global before its library has been loaded in the lazy kind. An assignment
  // must win over a later load: after moment = 1, require still returns the library but the global
  // stays a number. A deleted global must stay deleted, and both names must be listed among the
  // global object's keys before either is touched.
  const struct {
    const char* handlerBody;
    const char* text;
  } cases[] = {
      {"return typeof moment + typeof _", "functionfunction"},
      {"return moment.version + ' ' + _.VERSION", "2.29.1 4.17.15"},
      {"return moment('2021-12-01').add(1, 'days').format('YYYY-MM-DD')", "2021-12-02"},
      {"moment = 5; return moment", "5"},
      {"_ = 'mine'; return _ + typeof moment", "minefunction"},
      {"moment = 1; return require('moment').version + typeof moment", "2.29.1number"},
      {"var g = Function('return this')(); delete g.moment; return typeof moment", "undefined"},
      {"var g = Function('return this')(); return Object.keys(g).filter("
       "function (k) { return k === 'moment' || k === '_' }).join()",
       "moment,_"},
      {"return require('moment') === moment && require('lodash') === _", "true"},
      {"return _.noConflict() === require('lodash') && typeof _", "undefined"},
  };
  for (auto libraries : {script::Libraries::kLazy, script::Libraries::kLoaded}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.handlerBody);
      // Built directly and not taken from the pool, so the kind is the one asked for whatever the
      // text names, and no earlier row has loaded a library in it.
      auto env = script::CurrentPool()->Build(libraries);
      ASSERT_TRUE(env.ok()) << env.error().Text();
      auto r = script::Evaluate(**env, fmt::format("function handler(c) {{ {} }}", c.handlerBody),
                                Args("{}"));
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(r->text, c.text) << (libraries == script::Libraries::kLazy ? "lazy" : "loaded");
    }
  }
}

TEST_F(ScriptTest, ALazyEnvironmentLoadsOnlyWhatTheScriptTouches) {
  // Returns the heap size after the body has run, while the environment is still alive. The checks
  // are EXPECT and not ASSERT because ASSERT returns without a value, which a lambda returning a
  // size does not allow.
  auto measure = [](const char* body) {
    auto env = script::CurrentPool()->Build(script::Libraries::kLazy);
    EXPECT_TRUE(env.ok());
    auto r = script::Evaluate(**env, fmt::format("function handler(c) {{ {} }}", body), Args("{}"));
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return (*env)->HeapBytes();
  };
  const size_t neither = measure("return 1");
  const size_t lodash = measure("return _.VERSION");
  const size_t both = measure("return moment.version + _.VERSION");
  // The margins of 200,000 bytes are meant to be larger than chance differences. The second one
  // also shows that touching lodash alone did not bring in moment.
  EXPECT_LT(neither + 200'000, lodash);
  EXPECT_LT(lodash + 200'000, both);
}

TEST_F(ScriptTest, RequireOffersOnlyTheBundledLibraries) {
  // Only the exact names are accepted: paths, file names and even a sub-path of a bundled library
  // are refused with the same message.
  for (const char* name : {"fs", "child_process", "./moment.js", "/etc/passwd", "moment/moment",
                           "../node_modules/lodash/lodash.js"}) {
    SCOPED_TRACE(name);
    auto r = Eval(fmt::format("require('{}')", name));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(),
              fmt::format("脚本函数执行错误,Error: Cannot find module '{}': scripts can require "
                          "only 'moment' and 'lodash'",
                          name));
  }
  // 9 from lodash plus day 1 of the month from moment gives 10.
  auto ok = Eval("require('lodash').max([1, 9]) + require('moment')('2021-12-01').date()");
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_EQ(ok->typed, util::json::Value(int64_t{10}));
}

TEST_F(ScriptTest, ARunawayScriptIsInterruptedWhereItRuns) {
  SetScriptLimits({std::chrono::milliseconds(200), ScriptLimits{}.heapBytes});
  // The loops sit in different stages: the top level, the handler, a try block and the text
  // conversion after the handler has returned. The catch must not run, or the script could swallow
  // its own time-out and return 'caught'.
  const struct {
    const char* program;
    const char* error;
  } cases[] = {
      {"while (true) {} function handler(c) {}", "脚本执行错误,RangeError: execution timeout"},
      {"function handler(c) { while (true) {} }", "脚本函数执行错误,RangeError: execution timeout"},
      {"function handler(c) { try { for (;;) {} } catch (e) { return 'caught' } }",
       "脚本函数执行错误,RangeError: execution timeout"},
      {"function handler(c) { return {toString: function () { for (;;) {} }} }",
       "脚本函数执行错误,RangeError: execution timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto r = script::Run(c.program, Args("{}"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.error);
  }
  // A script within its time is not affected.
  auto quick = Eval("moment('2021-12-01').format('YYYY')");
  ASSERT_TRUE(quick.ok()) << quick.error().Text();
  EXPECT_EQ(quick->text, "2021");
}

TEST_F(ScriptTest, TheHeapCapFailsTheScriptNotTheProcess) {
  // 24 live strings of 1 MiB: fine under the default cap, refused under a 12 MiB one.
  const char* program =
      "function handler(c) { var a = [], s = 'x'; for (var i = 0; i < 20; i++) s += s;"
      " for (var i = 0; i < 24; i++) a.push(i + s); return a.length }";
  // Doubling 'x' 20 times gives 2^20 characters. Putting i in front makes every element a string
  // of its own, so the array holds 24 MiB and not 24 references to one string.
  auto fits = script::Run(program, Args("{}"));
  ASSERT_TRUE(fits.ok()) << fits.error().Text();
  EXPECT_EQ(fits->typed, util::json::Value(int64_t{24}));

  // The time-out stays at its default, so it is the cap that ends the script.
  SetScriptLimits({ScriptLimits{}.timeout, size_t{12} << 20});
  auto refused = script::Run(program, Args("{}"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "脚本函数执行错误,Error: alloc failed");

  // Cyclic garbage (some 20 MiB of it) is collected when the heap reaches the cap.
  auto garbage = script::Run(
      "function handler(c) { for (var i = 0; i < 200000; i++) { var o = {}; o.self = o }"
      " return i }",
      Args("{}"));
  // Each object refers to itself, so its reference count never falls to zero; only a collection
  // that follows reachability can free it. Success under the 12 MiB cap, which still holds here,
  // shows that one ran.
  ASSERT_TRUE(garbage.ok()) << garbage.error().Text();

  auto runaway = script::Run(
      "function handler(c) { var a = [], s = 'x'; for (var i = 0; i < 20; i++) s += s;"
      " for (;;) a.push(a.length + s) }",
      Args("{}"));
  ASSERT_FALSE(runaway.ok());
  EXPECT_EQ(runaway.error().Text(), "脚本函数执行错误,Error: alloc failed");

  // The next evaluation works as before.
  auto after = Eval("_.max([1, 2])");
  // Still under the 12 MiB cap, so an environment with both libraries has to fit in it with room
  // to run.
  ASSERT_TRUE(after.ok()) << after.error().Text();
  EXPECT_EQ(after->text, "2");
}

// ---- console ---------------------------------------------------------------------------------

// Each call of log, warn or error is one line for the evaluation's console, and only for it.
TEST_F(ScriptTest, ConsoleFormatsLikeNodeAndHandsOneLineACall) {
  // A directive uses up one argument: %c prints nothing for it, while an unknown one such as %x
  // stays in the text and uses none. A directive without an argument left stays as written, and
  // arguments left over are added after a space. Nested objects are cut at a fixed depth, where
  // the fourth level shows as [Object].
  const struct {
    const char* args;
    const char* line;
  } cases[] = {
      {"'a %s b', 'x'", "a x b"},
      {"'%s|%s|%s', -0, {a: 1}, [1, 'two']", "-0|{ a: 1 }|[ 1, 'two' ]"},
      {"'%s', {toString: function () { return 'own' }}", "own"},
      {"'%d|%d|%d', '42', {}, 1.5", "42|NaN|1.5"},
      {"'%i|%f', 42.9, '1.5x'", "42|1.5"},
      {"'%j', {a: [1, 'x']}", "{\"a\":[1,\"x\"]}"},
      {"'%j', (function () { var o = {}; o.o = o; return o })()", "[Circular]"},
      {"'%O', {a: {b: {c: {d: 1}}}}", "{ a: { b: { c: [Object] } } }"},
      {"'%o', {a: 'x'}", "{ a: 'x' }"},
      {"'100%% %s', 'sure', 'extra'", "100% sure extra"},
      {"'%s'", "%s"},
      {"'%s %s', 'a'", "a %s"},
      {"'%c%s', 'color: red', 'x'", "x"},
      {"'%x %s', 'y'", "%x y"},
      {"'x', 1, 'y', {k: 'v', 'a-b': [1, , 3]}",
       "x 1 y { k: 'v', 'a-b': [ 1, <1 empty item>, 3 ] }"},
      {"1, null, undefined, true, 'it\\'s'", "1 null undefined true it's"},
      {"[\"it's\"], function named() {}, new Error('e')",
       "[ \"it's\" ] [Function: named] Error: e"},
      {"moment('2021-12-01T00:00:00Z').utc().format()", "2021-12-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    KeptLines console;
    auto r = script::Run(fmt::format("function handler(c) {{ console.log({}); return 1 }}", c.args),
                         Args("{}"), &console);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    // The whole list is compared, so a line split in two or written twice fails as well as a wrong
    // text.
    EXPECT_EQ(console.lines, std::vector<std::string>{c.line});
  }

  // Both standard streams are watched, since warn and error might be expected on the second one.
  CaptureFd out(1), err(2);
  KeptLines first, second;
  auto a = script::Run("function handler(c) { console.warn('w'); console.error('e', 2); return 1 }",
                       Args("{}"), &first);
  auto b = script::Run("function handler(c) { console.log('n'); return 2 }", Args("{}"), &second);
  // The comma expression logs and then returns 3. With no console given the line is dropped and
  // the evaluation still succeeds.
  auto none = Eval("(console.log('nowhere'), 3)");
  // Both streams are restored before the checks below, so their messages stay visible.
  const std::string written = out.Stop() + err.Stop();
  for (const auto* r : {&a, &b, &none}) ASSERT_TRUE(r->ok()) << r->error().Text();
  // Each console holds only the lines of its own evaluation, in call order, whichever of the three
  // functions wrote them.
  EXPECT_EQ(first.lines, (std::vector<std::string>{"w", "e 2"}));
  EXPECT_EQ(second.lines, std::vector<std::string>{"n"});
  EXPECT_EQ(written, "");
}

}  // namespace
}  // namespace ostrel::flow::script
