// Device identities, the pairing answer, path recognition and download names.
#include "vok_server/serve/route_helpers.hpp"

#include <gtest/gtest.h>

#include "vok_core/json/codec.hpp"
#include "vok_server/access/token_file.hpp"

namespace vok_server::serve {
namespace {

using Pair = std::optional<std::pair<std::string, std::string>>;

TEST(RouteHelpers, DeviceIdentitiesFromTheToken) {
  EXPECT_EQ(client_device_id(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_NE(client_device_id("voks_a"), client_device_id("voks_b"));
  // The epoch hashes a fixed label, a NUL byte and the token. The NUL is appended as a separate
  // char because one inside the literal would end the text when std::string is built from it.
  EXPECT_EQ(client_mutation_epoch("tok"),
            access::hash(std::string("vok-native-mutation-epoch") + '\0' + "tok"));
  // The label keeps the two values derived from one token apart, so neither can stand in for the
  // other.
  EXPECT_NE(client_mutation_epoch("tok"), client_device_id("tok"));
  // A SHA-256 digest has 32 bytes, written as two hex digits each.
  EXPECT_EQ(client_mutation_epoch("tok").size(), 64U);
}

TEST(RouteHelpers, PairResponse) {
  const std::string token = "voks_x";
  // The answer is compared as one text, so member order, the absence of blanks and the counter
  // being the string "1" are all fixed here.
  const std::string prefix =
      R"({"deviceId":")" + client_device_id(token) + R"(","credential":"voks_x","expiresAt":")";
  const std::string suffix =
      R"(","mutationEpoch":")" + client_mutation_epoch(token) + R"(","nextMutationCounter":"1"})";
  // The expiry is given in milliseconds; a whole second is printed without a fraction.
  EXPECT_EQ(client_pair_response(token, 1'700'000'000'000),
            prefix + "2023-11-14T22:13:20Z" + suffix);
  // 120 ms is printed as ".12": trailing zeros of the fraction are dropped.
  EXPECT_EQ(client_pair_response(token, 1'700'000'000'120),
            prefix + "2023-11-14T22:13:20.12Z" + suffix);
  // This is the last millisecond of the year 9999. One more would need a five-digit year, and then
  // no answer is built at all.
  EXPECT_EQ(client_pair_response(token, 253402300799999),
            prefix + "9999-12-31T23:59:59.999Z" + suffix);
  EXPECT_FALSE(client_pair_response(token, 253402300800000));
}

TEST(RouteHelpers, ClientListenerPaths) {
  // "/client/v1/" matches as a prefix, with nothing needed after it, while "/health" and
  // "/client/bootstrap" must match whole.
  for (const char* yes :
       {"/health", "/client/bootstrap", "/client/v1/", "/client/v1/hello", "/webhooks/v1/x"})
    EXPECT_TRUE(client_listener_path(yes)) << yes;
  // "/client/v1" lacks the closing slash of the prefix, and the last two extend paths that are
  // matched whole.
  for (const char* no : {"/client/v1", "/rpc", "/pair", "/events", "/manifest.webmanifest", "/",
                         "/health/", "/client/bootstrap/x"})
    EXPECT_FALSE(client_listener_path(no)) << no;
}

TEST(RouteHelpers, ResultAndAgentPaths) {
  // The double braces build a filled optional holding the pair; Pair{} below is the empty one,
  // meaning the path was not recognised.
  EXPECT_EQ(client_result_path("/client/v1/chats/c1/results/r1"), (Pair{{"c1", "r1"}}));
  EXPECT_EQ(client_result_path("/client/v1/chats/c1/results/r1/more"), Pair{});
  EXPECT_EQ(client_result_path("/client/v1/chats//results/r1"), Pair{});
  EXPECT_EQ(client_result_path("/client/v1/chats/c1/results/"), Pair{});
  // An id never takes in a slash: "a/b" is refused rather than read as one chat id.
  EXPECT_EQ(client_result_path("/client/v1/chats/a/b/results/r"), Pair{});

  // Segments are percent-decoded before they are returned, so "%2D" comes back as "-".
  EXPECT_EQ(client_agent_conversations_path("/client/v1/agents/p%2Dq/writer/conversations"),
            (Pair{{"p-q", "writer"}}));
  // 128 characters is the longest first segment accepted; 129 is refused below.
  EXPECT_EQ(client_agent_conversations_path("/client/v1/agents/" + std::string(128, 'p') +
                                            "/a/conversations"),
            (Pair{{std::string(128, 'p'), "a"}}));
  EXPECT_EQ(client_agent_conversations_path("/client/v1/agents/" + std::string(129, 'p') +
                                            "/a/conversations"),
            Pair{});
  // The second segment has a lower bound than the first: 65 characters are already too many.
  EXPECT_EQ(client_agent_conversations_path("/client/v1/agents/p/" + std::string(65, 'a') +
                                            "/conversations"),
            Pair{});
  // The check applies to the decoded text: "%20" becomes a blank, which an id may not hold.
  EXPECT_EQ(client_agent_conversations_path("/client/v1/agents/p%20q/a/conversations"), Pair{});
  EXPECT_EQ(client_agent_conversations_path("/client/v1/agents/p/a/b/conversations"), Pair{});
  EXPECT_EQ(client_agent_conversations_path("/client/v1/agents//conversations"), Pair{});
  // The leading "/client/v1/agents/" (18 characters) and the closing "/conversations" (14) share a
  // slash in this path of 31. Both ends match, yet nothing lies between them, so a length taken by
  // subtracting both from the total would fall below zero.
  EXPECT_EQ(client_agent_conversations_path("/client/v1/agents/conversations"), Pair{});
}

TEST(RouteHelpers, ProviderPaths) {
  EXPECT_EQ(provider_connection_path("/client/v1/connections/claude"), "claude");
  EXPECT_EQ(provider_connection_path("/client/v1/connections/"), std::nullopt);
  // The begin path is not taken for a connection path, and the helper below accepts that same
  // text, so the two do not compete for a request.
  EXPECT_EQ(provider_connection_path("/client/v1/connections/claude/authorizations"), std::nullopt);
  EXPECT_EQ(provider_authorization_begin_path("/client/v1/connections/claude/authorizations"),
            "claude");
  EXPECT_EQ(provider_authorization_begin_path("/client/v1/connections//authorizations"),
            std::nullopt);
  EXPECT_EQ(provider_authorization_attempt_path("/client/v1/authorizations/a1"), "a1");
  // The attempt and code paths are kept apart in the same way: the longer one is left to the code
  // helper.
  EXPECT_EQ(provider_authorization_attempt_path("/client/v1/authorizations/a1/code"), std::nullopt);
  EXPECT_EQ(provider_authorization_code_path("/client/v1/authorizations/a1/code"), "a1");
  EXPECT_EQ(provider_authorization_code_path("/client/v1/authorizations/a/b/code"), std::nullopt);
}

TEST(RouteHelpers, ProviderViews) {
  // The flag picks the provider: false gives Claude, true gives ChatGPT (Codex). The state words
  // sent out differ from the enum names, as connected becomes "ready".
  const auto claude = provider_connection(false, ProviderState::connected);
  EXPECT_EQ(*vok_core::json::to_text(claude),
            R"({"id":"claude","title":"Claude subscription","state":"ready",)"
            R"("display":"Claude subscription is connected."})");
  const auto codex = provider_connection(true, ProviderState::needs_sign_in);
  EXPECT_EQ(codex.state, "needs_authorization");
  EXPECT_EQ(codex.display, "Connect ChatGPT subscription (Codex).");
  EXPECT_EQ(provider_connection(true, ProviderState::signing_in).display,
            "ChatGPT subscription (Codex) is being connected.");
  EXPECT_EQ(provider_connection(false, ProviderState::unavailable).display,
            "Claude subscription is not available here.");

  // The expiry here is in seconds, not milliseconds as in the pairing answer; this value is the
  // last second of the year 9999.
  ProviderAttemptView view{"a1",
                           "claude",
                           "Open the link",
                           std::nullopt,
                           std::string("WXYZ"),
                           AttemptState::expired,
                           253402300799};
  const auto attempt = provider_attempt(view);
  ASSERT_TRUE(attempt);
  // The member given as nullopt leaves no key behind, not even a null.
  EXPECT_EQ(*vok_core::json::to_text(*attempt),
            R"({"id":"a1","connectionId":"claude","state":"expired","userCode":"WXYZ",)"
            R"("expiresAt":"9999-12-31T23:59:59Z","display":"Open the link"})");
  // Times that cannot be printed, past the year 9999 or negative, make the whole view fail instead
  // of dropping the expiry.
  view.expires_s = 253402300800;
  EXPECT_FALSE(provider_attempt(view));
  view.expires_s = -1;
  EXPECT_FALSE(provider_attempt(view));
}

TEST(RouteHelpers, DownloadNamesAndTypes) {
  // Slashes are removed, not replaced, and the leading dots go too, so no path part survives.
  EXPECT_EQ(safe_download_name("../../etc/passwd"), "etcpasswd");
  // When nothing is left after trimming blanks and dots, a fixed name is used, so the result is
  // not empty.
  EXPECT_EQ(safe_download_name(" . .. "), "result");
  // Non-ASCII letters are dropped without a substitute; the inner blank and the dot stay.
  EXPECT_EQ(safe_download_name("r\u00e9sum\u00e9 final.pdf"), "rsum final.pdf");
  const std::string long_name(130, 'a');
  EXPECT_EQ(safe_download_name(long_name), long_name.substr(0, 120));
  // Cut at 120 kept characters, then trimmed: the blank at 120 goes, the "b" never came.
  std::string cut_at_blank = long_name.substr(0, 119);
  cut_at_blank += " b";
  EXPECT_EQ(safe_download_name(cut_at_blank), long_name.substr(0, 119));

  // The extension is compared without regard to case and decides over the kind "binary".
  EXPECT_EQ(client_result_mime("binary", "report.PDF"), "application/pdf");
  EXPECT_EQ(client_result_mime("source", "main.rs"), "text/plain; charset=utf-8");
  // Without an extension the kind "image" does not say which image format it is, so the general
  // binary type is given.
  EXPECT_EQ(client_result_mime("image", "picture"), "application/octet-stream");
  EXPECT_EQ(client_result_mime("json", "data"), "application/json");
  // Only the last extension could count, and "GZ" does not change the type: the kind "text"
  // decides.
  EXPECT_EQ(client_result_mime("text", "a.tar.GZ"), "text/plain; charset=utf-8");
  // With a kind that says nothing, the extension is enough by itself.
  EXPECT_EQ(client_result_mime("x", "a.Jpeg"), "image/jpeg");
  EXPECT_EQ(client_result_mime("x", "page.htm"), "text/html; charset=utf-8");
}

}  // namespace
}  // namespace vok_server::serve
