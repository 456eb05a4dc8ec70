// SPDX-License-Identifier: MIT
#include "brantle/error.hpp"

#include <gtest/gtest.h>
#include <netdb.h>

#include <array>
#include <cerrno>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>

#include "brantle/address.hpp"
#include "brantle/async_stream.hpp"
#include "brantle/connect.hpp"
#include "brantle/event_loop.hpp"
#include "brantle/stream.hpp"
#include "brantle/task.hpp"
#include "engines.hpp"
#include "looped_pair.hpp"

namespace brantle {
namespace {

// An error's two inputs and the text that str() must build from them; msg() and code() must give
// the inputs back unchanged.
struct TextFormCase {
  std::string msg;
  std::int32_t code;
  std::string text;
};

// The expected text is left out of the description, since a failed comparison prints it anyway.
void PrintTo(const TextFormCase& c, std::ostream* os) {
  *os << '"' << c.msg << "\" code " << c.code;
}

class TextForm : public ::testing::TestWithParam<TextFormCase> {};

// The code is appended as "; code: N" only above zero: 98 gives "Address already in use; code:
// 98", while 0 and -2 give the bare message. Resolver statuses are negative, so their numbers stay
// out of the text but remain readable through code().
TEST_P(TextForm, ShowsTheCodeOnlyWhenPositive) {
  const MessageError error(GetParam().msg, GetParam().code);
  EXPECT_EQ(error.str(), GetParam().text);
  EXPECT_EQ(error.msg(), GetParam().msg);
  EXPECT_EQ(error.code(), GetParam().code);
}

// The edge rows are an empty message, where the suffix stands alone, and both ends of the 32-bit
// range. The smallest value is written as a subtraction because 2147483648 does not fit an int
// literal that could then be negated.
INSTANTIATE_TEST_SUITE_P(Codes, TextForm,
                         ::testing::Values(TextFormCase{"plain", 0, "plain"},
                                           TextFormCase{"Name or service not known", -2,
                                                        "Name or service not known"},
                                           TextFormCase{"Address already in use", 98,
                                                        "Address already in use; code: 98"},
                                           TextFormCase{"", 1, "; code: 1"},
                                           TextFormCase{"big", 2147483647, "big; code: 2147483647"},
                                           TextFormCase{"small", -2147483647 - 1, "small"}));

TEST(MessageError, MadeFromAMessageAloneHasCodeZero) {
  const MessageError error("only a message");
  EXPECT_EQ(error.code(), 0);
  EXPECT_EQ(error.str(), "only a message");
}

TEST(Error, IsEmpty) {
  const Error error;
  EXPECT_EQ(error.msg(), "");
  EXPECT_EQ(error.code(), 0);
  EXPECT_EQ(error.str(), "");
}

struct InterfaceCase {
  std::uint32_t index;
  std::string name;
  std::string msg;
};

void PrintTo(const InterfaceCase& c, std::ostream* os) {
  *os << "index " << c.index << " name \"" << c.name << '"';
}

class InterfaceNotFound : public ::testing::TestWithParam<InterfaceCase> {};

// An index other than 0 decides the message even when a name is given: index 3 with "eth0"
// mentions only the 3. Index 0, which no interface has, falls back to the name, and an empty name
// still gives a message with empty quotes.
TEST_P(InterfaceNotFound, NamesTheIndexOrElseTheName) {
  const NetworkInterfaceNotFound error(GetParam().index, GetParam().name);
  EXPECT_EQ(error.msg(), GetParam().msg);
  EXPECT_EQ(error.code(), 0);
  // The code is 0, so the text form adds nothing to the message.
  EXPECT_EQ(error.str(), GetParam().msg);
}

INSTANTIATE_TEST_SUITE_P(
    Lookups, InterfaceNotFound,
    ::testing::Values(InterfaceCase{3, "eth0", "network interface with index 3 not found"},
                      InterfaceCase{3, "", "network interface with index 3 not found"},
                      InterfaceCase{4294967295U, "x",
                                    "network interface with index 4294967295 not found"},
                      InterfaceCase{0, "eth0", "network interface named `eth0` not found"},
                      InterfaceCase{0, "", "network interface named `` not found"}));

TEST(SystemError, CarriesTheSystemTextAndErrno) {
  const MessageError error = system_error(EADDRINUSE);
  EXPECT_EQ(error.msg(), "Address already in use");
  EXPECT_EQ(error.code(), 98);
  EXPECT_EQ(error.str(), "Address already in use; code: 98");
}

TEST(SystemError, ReadsTheCurrentErrno) {
  // Set directly before the call that reads it, since library calls in between may change errno.
  errno = EBADF;
  const MessageError error = last_system_error();
  EXPECT_EQ(error.msg(), "Bad file descriptor");
  EXPECT_EQ(error.code(), 9);
}

TEST(SystemError, UnknownNumberKeepsTheNumber) {
  // A number the system has no text for still yields an error, with the number kept in both the
  // code and the message.
  const MessageError error = system_error(123456);
  EXPECT_EQ(error.code(), 123456);
  EXPECT_EQ(error.msg(), "Unknown error 123456");
}

TEST(ResolverError, CarriesTheResolverTextAndNegativeStatus) {
  const MessageError error = resolver_error(EAI_NONAME);
  EXPECT_EQ(error.msg(), "Name or service not known");
  EXPECT_EQ(error.code(), -2);
  EXPECT_EQ(error.str(), "Name or service not known");
}

TEST(ResolverError, SystemStatusDefersToErrno) {
  // EAI_SYSTEM means that the real cause is in errno, so errno is set first. The error then
  // carries the positive errno value, and unlike other resolver errors its text ends with the
  // code.
  errno = ENOMEM;
  const MessageError error = resolver_error(EAI_SYSTEM);
  EXPECT_EQ(error.msg(), "Cannot allocate memory");
  EXPECT_EQ(error.code(), ENOMEM);
  EXPECT_EQ(error.str(), "Cannot allocate memory; code: 12");
}

TEST(IError, TextFormWorksThroughTheInterface) {
  const NetworkInterfaceNotFound by_name(0, "wlan0");
  const MessageError by_code("boom", 5);
  // Calls through the interface must reach the same text form: one type has code 0 and shows no
  // suffix, the other has 5 and does.
  const IError& first = by_name;
  const IError& second = by_code;
  EXPECT_EQ(first.str(), "network interface named `wlan0` not found");
  EXPECT_EQ(second.str(), "boom; code: 5");
}

struct ConditionCase {
  int errnum;
  std::errc condition;
};

// An error compares with a portable std::errc because the system category maps errno values to
// generic conditions. The invalid_argument check guards against a comparison that is true for
// everything; none of the rows is EINVAL.
TEST(ErrorCode, SystemCodesCompareWithTheirCondition) {
  const std::array<ConditionCase, 5> cases = {{
      {.errnum = EPERM, .condition = std::errc::operation_not_permitted},
      {.errnum = ECONNREFUSED, .condition = std::errc::connection_refused},
      {.errnum = EBADF, .condition = std::errc::bad_file_descriptor},
      {.errnum = EADDRINUSE, .condition = std::errc::address_in_use},
      {.errnum = EAGAIN, .condition = std::errc::resource_unavailable_try_again},
  }};
  for (const ConditionCase& c : cases) {
    SCOPED_TRACE(c.errnum);
    const MessageError error = system_error(c.errnum);
    EXPECT_TRUE(error == c.condition);
    EXPECT_FALSE(error == std::errc::invalid_argument);
    EXPECT_EQ(error.error_code(), std::error_code(c.errnum, std::system_category()));
    // Both routes to the text must agree, so logging the std::error_code loses nothing against
    // logging the error.
    EXPECT_EQ(error.error_code().message(), error.msg());
  }
}

TEST(ErrorCode, ResolverStatusesHaveACategoryOfTheirOwn) {
  const MessageError error = resolver_error(EAI_NONAME);
  const std::error_code code = error.error_code();
  EXPECT_EQ(code, ResolverErrc::no_name);
  EXPECT_NE(code, ResolverErrc::again);
  // Categories are compared by address, since the identity of the single category object is what
  // makes two codes of the same kind equal.
  EXPECT_EQ(&code.category(), &resolver_category());
  EXPECT_STREQ(code.category().name(), "brantle.resolver");
  EXPECT_EQ(code.message(), error.msg());
  // Resolver statuses are not errno values, whatever their magnitude.
  EXPECT_FALSE(error == std::errc::no_such_file_or_directory);
  // EAI_NONAME is -2 and ENOENT is 2: a conversion that dropped the sign and used the system
  // category would turn an unknown host into a missing file.
  EXPECT_NE(code, std::error_code(ENOENT, std::system_category()));
}

TEST(ErrorCode, MadeFromAResolverErrcCarriesTheResolversText) {
  const std::error_code code = make_error_code(ResolverErrc::again);
  EXPECT_EQ(code.value(), EAI_AGAIN);
  EXPECT_EQ(code.message(), "Temporary failure in name resolution");
  // A code built from the enumerator and one taken from a resolver error must be equal in both
  // value and category, or callers could not test errors against ResolverErrc.
  EXPECT_EQ(code, resolver_error(EAI_AGAIN).error_code());
}

TEST(ErrorCode, CodeZeroComparesWithNothing) {
  const MessageError error("made by the library");
  // An error_code is false when its value is 0, so an error made from a message alone reads as no
  // system error, though its message is still there.
  EXPECT_FALSE(error.error_code());
  // The empty code itself, not a zero of the resolver's category.
  EXPECT_EQ(error.error_code(), std::error_code());
  EXPECT_FALSE(error == std::errc::invalid_argument);
  EXPECT_FALSE(error == std::errc::connection_refused);
  EXPECT_NE(error.error_code(), ResolverErrc::no_name);
  EXPECT_FALSE(Error() == std::errc::operation_not_permitted);
}

// Every error the library gives passes on as a task's default error, and
// MessageError still takes no bare text without a word.
static_assert(std::is_convertible_v<const TransferError&, MessageError>);
// is_convertible tests implicit conversion, which is what passing one of these errors where a
// MessageError is expected relies on.
static_assert(std::is_convertible_v<const ConnectError&, MessageError>);
static_assert(std::is_convertible_v<const NetworkInterfaceNotFound&, MessageError>);
// The form used by `co_return std::unexpected(r.error())` in a task with another value type and
// the default error.
static_assert(std::is_convertible_v<std::unexpected<ConnectError>, Result<AsyncStream>>);
// Only direct construction from a string is allowed, so a bare string cannot turn into an error
// unnoticed, for instance as a function argument.
static_assert(!std::is_convertible_v<std::string, MessageError>);

// What a task met: the error's text and code, as the library gave it.
struct Met {
  std::string text;
  std::int32_t code = 0;
};

// A task that meets one kind of error from the library and passes it on
// with `co_return std::unexpected(r.error())`, noting what it met first.
struct PassedOnCase {
  const char* name;
  // All four tasks share this signature so that the test can start any of them alike; those that
  // need no connection ignore the pair.
  std::function<Task<>(testing::LoopedPair&, Met&)> task;
};

// Works with any expected whose error has str() and code(). The result is taken by value, so the
// coroutine's frame owns it for as long as the task runs.
template <typename Failed>
Task<> pass_on(Failed failed, Met& met) {
  if (!failed) {
    // Noted while the error still has its own type; the next line converts it to the task's
    // default error, and the test compares the two.
    met = {failed.error().str(), failed.error().code()};
    co_return std::unexpected(failed.error());
  }
  co_return {};
}

const std::array<PassedOnCase, 4> passed_on_cases{{
    {.name = "MessageError",
     .task = [](testing::LoopedPair&, Met& met) -> Task<> {
       co_return co_await pass_on(Address::parse("no address"), met);
     }},
    {.name = "TransferError",
     .task = [](testing::LoopedPair& pair, Met& met) -> Task<> {
       // With the peer closed and nothing sent, the stream ends before the 8 bytes asked for have
       // come, which makes the exact receive fail.
       std::ignore = pair.peer.close();
       std::array<std::byte, 8> buffer{};
       co_return co_await pass_on(co_await pair.served->recv_exact(std::span(buffer)), met);
     }},
    {.name = "ConnectError",
     .task = [](testing::LoopedPair& pair, Met& met) -> Task<> {
       const std::array addresses{Address::from_ip("127.0.0.1", 9).value()};
       auto connected =
           co_await pair.loop->connect(addresses, {.stagger = std::chrono::milliseconds(-1)});
       co_return co_await pass_on(std::move(connected), met);
     }},
    {.name = "NetworkInterfaceNotFound",
     .task = [](testing::LoopedPair&, Met& met) -> Task<> {
       // Built in place as a failed result, with no lookup of an interface. Index 0 makes the
       // message use the name.
       co_return co_await pass_on(
           std::expected<void, NetworkInterfaceNotFound>(std::unexpect, 0, "no-such-if0"), met);
     }},
}};

// The parameter holds a pointer to the case, not a copy; the cases are in an array of static
// storage, so the pointers stay valid for the whole run.
class ErrorPassedOn : public ::testing::TestWithParam<std::tuple<Engine, const PassedOnCase*>> {
 protected:
  // Done here and not in the body, because GoogleTest does not run the body after a skip or fatal
  // failure in SetUp.
  void SetUp() override { testing::require_engine(std::get<0>(GetParam())); }
};

TEST_P(ErrorPassedOn, KeepsItsTextAndCodeAsTheTasksError) {
  testing::LoopedPair pair(std::get<0>(GetParam()));
  Met met;
  // Empty until the task ends, which separates a task that never finished from one that finished
  // with an error.
  std::optional<Result<void>> ended;
  // Stores the task's result and then succeeds itself, so the error under test ends up in `into`
  // and is not the outcome of the task handed to the pair's run().
  auto keep = [](Task<> task, std::optional<Result<void>>& into) -> Task<> {
    into.emplace(co_await task);
    co_return {};
  };
  pair.run(keep(std::get<1>(GetParam())->task(pair, met), ended));
  if (!ended) {
    // FAIL returns from the test, so the optional is known to hold a value when it is read below.
    FAIL() << "the task never ended";
  }
  const Result<void>& result = *ended;
  ASSERT_FALSE(result.has_value()) << "the library gave no error";
  // Makes sure the case really met an error and noted it; otherwise the comparisons below could
  // agree on two empty texts.
  EXPECT_FALSE(met.text.empty());
  EXPECT_EQ(result.error().str(), met.text);
  EXPECT_EQ(result.error().code(), met.code);
}

// Every engine is combined with all four cases. The generated name joins the kind and the engine,
// as in "TransferError_" followed by the engine's name, so a failure shows both.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ErrorPassedOn,
    ::testing::Combine(testing::every_engine(),
                       ::testing::Values(passed_on_cases.data(), &passed_on_cases[1],
                                         &passed_on_cases[2], &passed_on_cases[3])),
    [](const ::testing::TestParamInfo<ErrorPassedOn::ParamType>& tested) {
      return std::string(std::get<1>(tested.param)->name) + "_" +
             testing::engine_name(std::get<0>(tested.param));
    });

}  // namespace
}  // namespace brantle
