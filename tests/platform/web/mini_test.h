/*
 * Tests are plain functions that WEB_TEST registers into one shared list through static
 * Registration objects, before main runs. RunGroup runs the tests of one group in registration
 * order. Every check macro reports a failure through Fail, which bumps one shared atomic counter
 * and sends a line to the page. A test counts as passed when that counter is the same after its
 * body as before it, so no per-test state is kept.
 */
#ifndef KELMORA_TESTS_PLATFORM_WEB_MINI_TEST_H_
#define KELMORA_TESTS_PLATFORM_WEB_MINI_TEST_H_

// A few gtest-like checks for test programs that run as wasm modules in a
// page: each result line goes to the page's Module.report(line) on the
// page's main thread. Checks may run on any module thread.

#include <emscripten/emscripten.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace mini_test {

// MAIN_THREAD_EM_ASM waits for the page to run the script, so line.c_str() stays valid until
// Module.report has copied it.
inline void Report(const std::string& line) {
  MAIN_THREAD_EM_ASM({ Module['report'](UTF8ToString($0)); }, line.c_str());
}

// A function-local static is created on first use, so registrations and checks in any file see the
// counter whatever the static start-up order; atomic because checks may run on other threads.
inline std::atomic<int>& Failures() {
  static std::atomic<int> failures{0};
  return failures;
}

template <typename T>
std::string Show(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}
// Strings are shown quoted with no escaping, so "abc" becomes "\"abc\"".
inline std::string Show(const std::string& value) { return "\"" + value + "\""; }
template <typename Container>
std::string ShowAll(const Container& values) {
  std::string text = "{";
  // Once text holds more than "{", a separator goes first, so {"a","b"} shows as {"a", "b"}.
  for (const auto& value : values) text += (text.size() > 1 ? ", " : "") + Show(value);
  return text + "}";
}
inline std::string Show(const std::vector<std::string>& values) { return ShowAll(values); }
inline std::string Show(const std::set<std::string>& values) { return ShowAll(values); }
// A null pointer is shown as null and never turned into a std::string.
inline std::string Show(const char* value) { return value ? Show(std::string(value)) : "null"; }

inline void Fail(const char* file, int line, const std::string& what) {
  ++Failures();
  Report("FAIL " + std::string(file) + ":" + std::to_string(line) + ": " + what);
}

struct Test {
  const char* group;
  const char* name;
  std::function<void()> body;
};

// Also a function-local static, because Registration objects in other files push into it during
// static start-up, before main.
inline std::vector<Test>& Tests() {
  static std::vector<Test> tests;
  return tests;
}

struct Registration {
  Registration(const char* group, const char* name, std::function<void()> body) {
    Tests().push_back({group, name, std::move(body)});
  }
};

// Runs the tests of |group|: one "PASS name" or "FAIL ..." line each, and
// "END" once all ran.
inline void RunGroup(const std::string& group) {
  int ran = 0;
  for (const auto& test : Tests()) {
    if (group != test.group) continue;
    ++ran;
    // Failures raised by any thread while the body runs count against this test.
    int before = Failures();
    test.body();
    if (Failures() == before) Report(std::string("PASS ") + test.group + "." + test.name);
  }
  // An unknown or empty group name still produces a FAIL line before END.
  if (ran == 0) Fail(__FILE__, __LINE__, "no test in group " + group);
  Report("END");
}

}  // namespace mini_test

// Declares the function, registers its address under the group and name, then reopens the
// declaration so the braces after the macro become the body.
#define WEB_TEST(group, name)                                                                   \
  static void group##_##name();                                                                 \
  static mini_test::Registration group##_##name##_registration(#group, #name, &group##_##name); \
  static void group##_##name()

// Each argument is evaluated once, into a copy; the types need operator== and a Show overload or
// operator<<.
#define EXPECT_EQ(expected, actual)                                                   \
  do {                                                                                \
    auto expected_value = (expected);                                                 \
    auto actual_value = (actual);                                                     \
    if (!(expected_value == actual_value)) {                                          \
      mini_test::Fail(__FILE__, __LINE__,                                             \
                      std::string(#actual) + " is " + mini_test::Show(actual_value) + \
                          ", expected " + mini_test::Show(expected_value));           \
    }                                                                                 \
  } while (0)

#define EXPECT_TRUE(condition)                                                      \
  do {                                                                              \
    if (!(condition)) mini_test::Fail(__FILE__, __LINE__, "not true: " #condition); \
  } while (0)

// A call that fails with -1 and |error| in errno.
#define EXPECT_ERRNO(error, call)                                                                \
  do {                                                                                           \
    errno = 0;                                                                                   \
    long result_value = (long)(call);                                                            \
    int errno_value = errno;                                                                     \
    if (result_value != -1 || errno_value != (error)) {                                          \
      mini_test::Fail(__FILE__, __LINE__,                                                        \
                      std::string(#call) + " gave " + std::to_string(result_value) + " errno " + \
                          std::to_string(errno_value) + ", expected -1 " + #error);              \
    }                                                                                            \
  } while (0)

// The bare return ends the enclosing function, so this works only in a void function, and the rest
// of that test is skipped.
#define ASSERT_TRUE(condition)                                      \
  do {                                                              \
    if (!(condition)) {                                             \
      mini_test::Fail(__FILE__, __LINE__, "not true: " #condition); \
      return;                                                       \
    }                                                               \
  } while (0)

#endif  // KELMORA_TESTS_PLATFORM_WEB_MINI_TEST_H_
