// The mail tool (see mail.hpp).
#include "vok_services/google/mail.hpp"

#include "vok_core/json/value.hpp"
#include "vok_services/google/helpers.hpp"

namespace vok_services::google {

using vok_core::json::Value;
using vok_tools::AdapterError;

namespace {

constexpr std::string_view kMailBase = "https://gmail.googleapis.com/gmail/v1";

// A missing key, an explicit null and an input that is not an object all come back as null, so the
// callers treat them alike.
Value mail_member(const Value& input, std::string_view key) {
  if (!input.is_object()) return nullptr;
  auto it = input.find(key);
  return it == input.end() ? Value(nullptr) : *it;
}

std::string mail_text(const Value& input, std::string_view key) {
  const Value v = mail_member(input, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// The list is built on the first call and kept for the life of the program. `action_list` hands
// out the shared pointer, while `actions` copies the vector.
const std::shared_ptr<const std::vector<vok_tools::ActionDescriptor>>& mail_descriptors() {
  static const auto list = [] {
    Value properties = Value::object();
    properties["to"] = Value{
        {"type", "array"}, {"items", {{"type", "string"}}}, {"description", "email addresses"}};
    properties["cc"] = Value{{"type", "array"}, {"items", {{"type", "string"}}}};
    properties["subject"] = Value{{"type", "string"}};
    properties["body"] = Value{{"type", "string"}, {"description", "plain text"}};
    Value schema = Value::object();
    schema["type"] = "object";
    // The schema asks for all three members, but `send` enforces only `to`: a missing subject or
    // body, or one that is not text, is read as empty text.
    schema["required"] = Value::array({"to", "subject", "body"});
    schema["properties"] = std::move(properties);
    return std::make_shared<const std::vector<vok_tools::ActionDescriptor>>(
        std::vector<vok_tools::ActionDescriptor>{
            vok_tools::ActionDescriptor::create(
                "mail.send", "send an email from the person's account", vok_core::RiskTier::Mutate)
                .with_input_schema(std::move(schema))});
  }();
  return list;
}

}  // namespace

std::vector<vok_tools::ActionDescriptor> Mail::actions() {
  return *mail_descriptors();
}

vok_tools::ActionList Mail::action_list() {
  return mail_descriptors();
}

vok_tools::Result<vok_tools::ActionOutput> Mail::run(std::string_view action, Value input,
                                                     const vok_tools::RunCtx&,
                                                     const vok_os::sync::CancelToken& cancel) {
  // The name must match exactly; anything else is answered as an unknown action without a look at
  // the input.
  if (action == "mail.send") return vok_tools::ActionOutput(VOK_TRY(send(input, cancel)));
  return std::unexpected(AdapterError::UnknownAction{std::string(action)});
}

// Recipients and subject are checked before the context is used, so refused input costs neither a
// token nor a request.
vok_tools::Result<Value> Mail::send(const Value& input,
                                    const vok_os::sync::CancelToken& cancel) const {
  constexpr std::string_view kAction = "mail.send";
  const auto to = VOK_TRY(addresses(kAction, mail_member(input, "to")));
  // An absent `to` arrives here as an empty list, since `addresses` does not count it as an error.
  // An empty `cc` is fine and just leaves out its header.
  if (to.empty()) return std::unexpected(AdapterError::bad_input(kAction, "`to` needs an address"));
  const auto cc = VOK_TRY(addresses(kAction, mail_member(input, "cc")));
  const std::string subject = VOK_TRY(one_line(kAction, "subject", mail_text(input, "subject")));
  const std::string body = mail_text(input, "body");
  const Value reply =
      VOK_TRY(ctx_.send(Method::post, ctx_.base(kMailBase) + "/users/me/messages/send", {},
                        Value{{"raw", message(to, cc, subject, body)}}, cancel));
  Value out = Value::object();
  out["sent"] = true;
  // The reply can be null after a success whose body was not JSON, so its shape is tested first.
  // The mail still counts as sent, with a null id.
  out["id"] = reply.is_object() && reply.contains("id") ? reply["id"] : Value(nullptr);
  Value sent = Value::array();
  for (const auto& a : to) sent.push_back(a);
  out["to"] = std::move(sent);
  // Answers the cleaned values, not the raw input: ` Hi ` comes back as `Hi`.
  out["subject"] = subject;
  return out;
}

}  // namespace vok_services::google
