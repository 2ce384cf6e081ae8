/*
 * Sends single messages to an agent session and checks the replies and the greeting state it is
 * left in. The fixture builds an AgentState over a temporary directory, each test makes a Session
 * from it, and `text` runs one message's coroutine to its end before the next goes in. A good
 * hello makes the session Greeted; a bad one, or anything else in its place, makes it Refused.
 * Later tests greet first, then try second hellos, requests, shared recipe listings, broken text
 * and binary messages.
 */
#include "nimbrelctl-agent/session/session.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "nimbrelctl-core/io/fs.h"
#include "nimbrelctl-core/registry_set_loader.h"
#include "nimbrelctl-core/settings.h"
#include "tests/support/case_names.h"
#include "tests/support/fake_clock.h"
#include "tests/support/testing.h"

namespace {

namespace asio = boost::asio;
using nimbrel::agent::daemon::AgentState;
using nimbrel::agent::session::Greeting;
using nimbrel::agent::session::RecipesText;
using nimbrel::agent::session::Replies;
using nimbrel::agent::session::Reply;
using nimbrel::agent::session::text_of;
using nimbrel::agent::session::Session;
using nimbrel::protocol::msg::AgentError;
using nimbrel::protocol::msg::ClientMsg;
using nimbrel::protocol::msg::ServerMsg;
using nimbrel::protocol::msg::write_server_msg;

// The altered tokens count on these 64 lower-case characters: kCut keeps 63, kChanged swaps index
// 10, and one row upper-cases the first 16.
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

ServerMsg error(std::optional<std::uint32_t> id, AgentError::Variant e) {
  return ServerMsg{ServerMsg::Error{id, AgentError{std::move(e)}}};
}

// Escapes newlines only, which the trailing-newline row needs: a raw one is not valid JSON, and
// the row is about comparing tokens. A token with a quote or backslash would break the text.
std::string hello(std::uint32_t version, const std::string& token) {
  std::string escaped;
  for (char c : token) {
    if (c == '\n')
      escaped += "\\n";
    else
      escaped += c;
  }
  return "{\"type\":\"hello\",\"protocol_version\":" + std::to_string(version) + ",\"token\":\"" + escaped + "\"}";
}

class SessionTest : public ::testing::Test {
 protected:
  nimbrel::agent::InlineBlocking right_here;
  nimbrel::testing::FakeClock clock;

  // With a reason the agent cannot launch, with nullopt it can. Registries are loaded at this
  // call, so registries.yaml must be written before it.
  std::shared_ptr<const AgentState> state(std::optional<std::string> reason = std::nullopt) {
    auto registries = nimbrel::core::load_registry_set(files_, dir_.path(), dir_.path());
    EXPECT_TRUE(registries);
    return std::make_shared<const AgentState>(AgentState{
        .registries = std::make_shared<const nimbrel::core::RegistrySet>(std::move(*registries)),
        .token = kToken,
        .accelerator = "",
        .can_launch_reason = std::move(reason),
        .launcher = nullptr,
        .events = nimbrel::agent::events::channel<ServerMsg>(8),
        .join_window = nullptr,
        .fleet = nullptr,
        .cluster = nullptr,
        .telemetry = nullptr,
        .relay = nullptr,
        .port = 34333,
        .dev_origins = false,
        .clock = clock,
    });
  }

  // One text message through the session, as the receive loop hands it in.
  Replies text(Session& session, std::string json) {
    auto done = asio::co_spawn(io_, session.on_text(json), asio::use_future);
    io_.run();
    // A context that ran out of work stays stopped; without this the next `run` would return at
    // once and `get` would wait for ever.
    io_.restart();
    return done.get().replies;
  }

  nimbrel::testing::TempDir dir_;
  nimbrel::core::io::StdFileSystem files_;
  asio::io_context io_;
};

TEST_F(SessionTest, AGoodHelloIsReadyWithTheSchemaAndTheCanLaunchPair) {
  Session can(state(), right_here, clock, stderr);
  Replies replies = text(can, hello(4, kToken));
  ASSERT_EQ(replies.size(), 1u);
  const auto* ready = std::get_if<ServerMsg::Ready>(&std::get<ServerMsg>(replies[0]).value);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->protocol_version, 4u);
  EXPECT_EQ(ready->schema, nimbrel::core::settings::schema());
  EXPECT_EQ(ready->recipes, can.inventory());
  EXPECT_TRUE(ready->can_launch);
  EXPECT_EQ(ready->can_launch_reason, std::nullopt);
  EXPECT_EQ(can.greeting(), Greeting::Greeted);

  Session cannot(state("docker is not available: failed to run `docker`"), right_here, clock, stderr);
  replies = text(cannot, hello(4, kToken));
  // The assignment replaced what the old `ready` pointed into, so the pointer is taken again.
  ready = std::get_if<ServerMsg::Ready>(&std::get<ServerMsg>(replies.at(0)).value);
  ASSERT_TRUE(ready);
  EXPECT_FALSE(ready->can_launch);
  EXPECT_EQ(ready->can_launch_reason, std::optional<std::string>("docker is not available: failed to run `docker`"));
}

struct Refused {
  std::string name;
  std::string message;
  AgentError::Variant error;
};

class SessionRefusal : public SessionTest, public ::testing::WithParamInterface<Refused> {};

// Every refusal carries id null, whatever the message carried, and leaves
// the session refused: it answers nothing more.
TEST_P(SessionRefusal, AnswersWithIdNullAndRefuses) {
  Session session(state(), right_here, clock, stderr);
  Replies replies = text(session, GetParam().message);
  ASSERT_EQ(replies, Replies{error(std::nullopt, GetParam().error)});
  EXPECT_EQ(session.greeting(), Greeting::Refused);
  // Even a perfect hello comes too late: the reply is an empty list, not another error.
  EXPECT_EQ(text(session, hello(4, kToken)), Replies{});
}

// Initialised in order of definition within the file, so kToken must stay above both.
const std::string kCut = kToken.substr(0, 63);
const std::string kChanged = kToken.substr(0, 10) + "x" + kToken.substr(11);

// The version is judged before the token: version 3 with a bad token gives UnsupportedProtocol,
// whose last number is the version sent. NotPaired is the same whether the token was changed,
// short, long, in another case or empty. The request row carries id 7 and still gets id null. For
// `{}` the position is column 2, the closing brace, where `type` is found to be missing.
INSTANTIATE_TEST_SUITE_P(
    Table, SessionRefusal,
    ::testing::Values(
        Refused{"version 3", hello(3, kToken), AgentError::UnsupportedProtocol{4, 4, 3}},
        Refused{"version 5", hello(5, kToken), AgentError::UnsupportedProtocol{4, 4, 5}},
        Refused{"version 3 bad token", hello(3, "nope"), AgentError::UnsupportedProtocol{4, 4, 3}},
        Refused{"one character changed", hello(4, kChanged), AgentError::NotPaired{}},
        Refused{"cut by one", hello(4, kCut), AgentError::NotPaired{}},
        Refused{"trailing newline", hello(4, kToken + "\n"), AgentError::NotPaired{}},
        Refused{"upper case", hello(4, "0123456789ABCDEF" + kToken.substr(16)), AgentError::NotPaired{}},
        Refused{"empty token", hello(4, ""), AgentError::NotPaired{}},
        Refused{"request before hello", R"({"type":"list_nodes","id":7})", AgentError::NotReady{}},
        Refused{"empty object", "{}", AgentError::InvalidMessage{"missing field `type` at line 1 column 2"}},
        Refused{"not json", "hello", AgentError::InvalidMessage{"expected value at line 1 column 1"}}),
    nimbrel::testing::NameBy<&Refused::name>{});

TEST_F(SessionTest, ASecondHelloIsAnsweredAndTheSessionStaysGreeted) {
  Session session(state(), right_here, clock, stderr);
  text(session, hello(4, kToken));
  // An error, but not a refusal, unlike broken text or a binary message at the same point.
  EXPECT_EQ(text(session, hello(4, kToken)),
            Replies{error(std::nullopt, AgentError::InvalidMessage{"already greeted"})});
  EXPECT_EQ(session.greeting(), Greeting::Greeted);
}

TEST_F(SessionTest, AfterTheGreetingARequestIsAnsweredUnderItsId) {
  Session session(state(), right_here, clock, stderr);
  text(session, hello(4, kToken));
  // The extra parentheses keep the comma inside `Nodes{7, {}}` from splitting the macro's
  // arguments.
  EXPECT_EQ(text(session, R"({"type":"list_nodes","id":7})"), (Replies{ServerMsg{ServerMsg::Nodes{7, {}}}}));
  EXPECT_EQ(session.greeting(), Greeting::Greeted);
}

// The listing goes out as text written once and shared: byte for byte the
// `recipes` message of the inventory, in every session, under each request's
// own id. A recipe added to a registry's clone is in the next listing.
TEST_F(SessionTest, RecipeListingsShareOneTextThatFollowsTheInventory) {
  // Must be on disk before `state()` loads the registries; recipe files may follow later, as
  // two.yaml does.
  dir_.write("registries.yaml", "registries:\n- name: lab\n  url: file:///lab\n  path: " +
                                    (dir_.path() / "lab").string() + "\n");
  dir_.write("lab/recipes/one.yaml", "model: org/m\ncontainer: img\nruntime: nimbrel\n");
  auto shared = state();
  Session first(shared, right_here, clock, stderr), second(shared, right_here, clock, stderr);
  text(first, hello(4, kToken));
  text(second, hello(4, kToken));
  // The EXPECT does not stop the lambda, so `at` is used: on no reply it throws instead of reading
  // past the end.
  auto listed = [&](Session& session, std::uint32_t id) {
    Replies replies = text(session, R"({"type":"list_recipes","id":)" + std::to_string(id) + "}");
    EXPECT_EQ(replies.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<RecipesText>(replies.at(0)));
    return replies.at(0);
  };
  // Takes the inventory anew at each call, so the expected text gains two.yaml as well. Equality
  // alone would hold if both sides missed a recipe, hence the searches for `one` and `two`.
  auto full = [&](std::uint32_t id) {
    return write_server_msg(ServerMsg{ServerMsg::Recipes{id, first.inventory(), std::nullopt, std::nullopt}});
  };

  const Reply a = listed(first, 7), b = listed(second, 4294967295u);
  EXPECT_EQ(text_of(a), full(7));
  EXPECT_EQ(text_of(b), full(4294967295u));
  EXPECT_NE(text_of(a).find(R"("id":"one")"), std::string::npos);
  // The ids differ, 7 and 4294967295, yet `recipes` is equal: the id is kept outside the shared
  // part.
  EXPECT_EQ(std::get<RecipesText>(a).recipes, std::get<RecipesText>(b).recipes);

  dir_.write("lab/recipes/two.yaml", "model: org/n\ncontainer: img\nruntime: nimbrel\n");
  const Reply c = listed(first, 8);
  EXPECT_EQ(text_of(c), full(8));
  EXPECT_NE(text_of(c).find(R"("id":"two")"), std::string::npos);
  EXPECT_NE(std::get<RecipesText>(c).recipes, std::get<RecipesText>(a).recipes);
}

TEST_F(SessionTest, UnreadableTextAfterTheGreetingRefusesWithTheReadersPosition) {
  Session session(state(), right_here, clock, stderr);
  text(session, hello(4, kToken));
  Replies replies = text(session, "{\"type\":\"list_nodes\",\n\"id\":}");
  ASSERT_EQ(replies.size(), 1u);
  const auto* e = std::get_if<ServerMsg::Error>(&std::get<ServerMsg>(replies[0]).value);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->id, std::nullopt);
  const auto* invalid = std::get_if<AgentError::InvalidMessage>(&e->error.value);
  ASSERT_TRUE(invalid);
  EXPECT_NE(invalid->detail.find("at line 2 column"), std::string::npos) << invalid->detail;
  EXPECT_EQ(session.greeting(), Greeting::Refused);
}

TEST_F(SessionTest, ABinaryMessageRefusesAGreetedSession) {
  Session session(state(), right_here, clock, stderr);
  text(session, hello(4, kToken));
  EXPECT_EQ(session.on_binary(),
            Replies{error(std::nullopt, AgentError::InvalidMessage{"binary frames are not accepted"})});
  EXPECT_EQ(session.greeting(), Greeting::Refused);
}

TEST(TokensEqual, ComparesEveryByteAndTheLength) {
  using nimbrel::agent::session::tokens_equal;
  EXPECT_TRUE(tokens_equal(kToken, kToken));
  EXPECT_TRUE(tokens_equal("", ""));
  EXPECT_FALSE(tokens_equal(kToken, kChanged));
  EXPECT_FALSE(tokens_equal(kToken, kCut));
  EXPECT_FALSE(tokens_equal("a", "b"));
  // The explicit length keeps the zero byte, which would otherwise end the string. These bytes
  // differ only in the top bit, 0xff and 0xfe only in the lowest, and the 65-character pair only
  // in its last character.
  EXPECT_FALSE(tokens_equal(std::string_view("\x00", 1), std::string_view("\x80", 1)));
  EXPECT_FALSE(tokens_equal(std::string(64, 'a') + "b", std::string(64, 'a') + "c"));
  EXPECT_FALSE(tokens_equal("\xff", "\xfe"));
}

}  // namespace
