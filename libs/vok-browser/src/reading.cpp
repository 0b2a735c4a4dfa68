// The page reading script, the element scripts, the page-private world and the distiller.
#include "vok_browser/reading.hpp"

#include <fmt/format.h>

#include "vok_browser/service.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"

namespace vok_browser::reading {

namespace {

// Supplies the scripts that list, locate and focus page elements, runs script in a separate world
// of the page, and condenses a result into short text. The read script numbers elements and keeps
// them in window.__vokRefs; spot_script and type_script look numbers up there, so they must run in
// the same world and document as the read. eval_private finds or creates that world and records it
// by target and loader. distill takes the result's JSON and writes out the title, address,
// elements and opening text within fixed limits.
constexpr std::string_view kWorld = "vok-reader";

// Element lookup shared by the two element scripts: the element listed as number n, when
// it is still in the document.
constexpr std::string_view kFind =
    "const refs = window.__vokRefs; const held = refs && refs.get(n); "
    "const el = held && held.deref(); ";

std::string text_of(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The first `n` Unicode scalar values of UTF-8 text; `cut` says whether more followed.
std::string_view first_chars(std::string_view text, std::size_t n, bool& cut) {
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length of the sequence: 0xC3, which starts "é", means two bytes. The
    // index has to start on a lead byte, and it does from 0.
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++count;
  }
  // A sequence cut off at the end of the text would carry the index past it.
  if (i > text.size()) i = text.size();
  cut = i < text.size();
  return text.substr(0, i);
}

}  // namespace

// An element keeps its number across reads of one document, because __vokNums remembers it and
// __vokNext only grows. The WeakRef lets removed elements be collected, so a lookup may come back
// empty. Disabled, hidden and sub-pixel elements are skipped, and the list stops at 200. The name
// is the first non-empty candidate, aria-label before all others, cut to 80 characters. A password
// field shows four bullets or nothing, never its value. The role decides whether value or checked
// is present.
const std::string_view kReadScript = R"js((() => {
  const w = window;
  if (!w.__vokNext) { w.__vokNext = 1; w.__vokRefs = new Map(); w.__vokNums = new WeakMap(); }
  const candidates = ["a[href]", "button", "input:not([type=hidden])", "select", "textarea",
    "summary", "[role=button]", "[role=link]", "[role=checkbox]", "[role=radio]", "[role=tab]",
    "[role=menuitem]", "[role=option]", "[role=combobox]", "[role=textbox]", "[role=switch]",
    "[onclick]", '[contenteditable=""]', "[contenteditable=true]"].join(", ");
  const clean = (t) => (t == null ? "" : String(t)).replace(/\s+/g, " ").trim().slice(0, 80);
  const lower = (t) => (t == null ? "" : String(t)).toLowerCase();
  const elements = [];
  for (const el of document.querySelectorAll(candidates)) {
    if (elements.length >= 200) break;
    if (el.disabled) continue;
    const box = el.getBoundingClientRect();
    if (box.width < 1 || box.height < 1) continue;
    const style = getComputedStyle(el);
    if (style.visibility === "hidden" || style.display === "none" || style.opacity === "0") continue;
    let ref = w.__vokNums.get(el);
    if (!ref) {
      ref = w.__vokNext++;
      w.__vokNums.set(el, ref);
      w.__vokRefs.set(ref, new WeakRef(el));
    }
    const tag = el.tagName.toLowerCase();
    const type = lower(el.getAttribute("type") || "text");
    const roleAttr = el.getAttribute("role");
    let role;
    if (roleAttr) role = roleAttr;
    else if (tag === "a") role = "link";
    else if (tag === "select") role = "select";
    else if (tag === "textarea") role = "textbox";
    else if (tag === "summary") role = "button";
    else if (tag === "input" && ["button", "submit", "reset", "image"].includes(type)) role = "button";
    else if (tag === "input" && (type === "checkbox" || type === "radio")) role = type;
    else if (tag === "input") role = "textbox";
    else if (el.isContentEditable) role = "textbox";
    else if (tag === "button") role = "button";
    else role = "clickable";
    const tries = [el.getAttribute("aria-label")];
    if (el.id) {
      const label = document.querySelector('label[for="' + CSS.escape(el.id) + '"]');
      tries.push(label ? label.innerText : "");
    }
    if (tag !== "input") tries.push(el.innerText);
    tries.push(el.getAttribute("placeholder"));
    if (["submit", "button", "reset"].includes(lower(el.getAttribute("type")))) tries.push(el.value);
    tries.push(el.getAttribute("title"), el.getAttribute("alt"), el.getAttribute("name"));
    let name = "";
    for (const t of tries) { const c = clean(t); if (c) { name = c; break; } }
    const item = {ref, role, name};
    if (tag === "a") item.href = el.href;
    if (role === "textbox" || role === "select" || role === "combobox") {
      const raw = el.isContentEditable ? el.innerText : el.value;
      if (lower(el.getAttribute("type")) === "password") item.value = raw ? "\u2022\u2022\u2022\u2022" : "";
      else item.value = clean(raw);
    }
    if (role === "checkbox" || role === "radio") item.checked = !!el.checked;
    elements.push(item);
  }
  let text = document.body ? document.body.innerText : "";
  text = text.replace(/\n{3,}/g, "\n\n").slice(0, 50000);
  return {url: location.href, title: document.title, text, elements};
})())js";

// Gives null once the element has left the document, otherwise the centre of its box: left 10 and
// width 100 give x = 60. It is measured after scrolling, since scrolling moves the box within the
// window. Doubled braces are fmt's escape for single ones.
std::string spot_script(std::uint64_t ref) {
  return fmt::format(
      "((n) => {{ {}if (!el || !el.isConnected) return null; "
      "el.scrollIntoView({{block: 'center', inline: 'center'}}); "
      "const b = el.getBoundingClientRect(); return [b.left + b.width / 2, b.top + b.height / 2]; "
      "}})({})",
      kFind, ref);
}

// Selects the present content, so that text typed next replaces it. Form fields have select();
// editable elements go through selectAll. False means the element is gone.
std::string type_script(std::uint64_t ref) {
  return fmt::format(
      "((n) => {{ {}if (!el || !el.isConnected) return false; "
      "el.scrollIntoView({{block: 'center'}}); el.focus(); "
      "if (typeof el.select === 'function') el.select(); "
      "else if (el.isContentEditable) document.execCommand('selectAll'); return true; }})({})",
      kFind, ref);
}

// An isolated world shares the document with the page but not its script variables, so the page's
// own scripts don't see the numbering kept there.
Result<Json> eval_private(BrowserService& service, const Page& page, std::string_view expression,
                          const vok_os::sync::CancelToken& cancel) {
  // Fetched on each call, because a new document brings a new loader id and a world recorded under
  // the old one must not be found for it.
  const Json tree = VOK_TRY(page.command("Page.getFrameTree", Json::object(), cancel));
  const Json frame = tree.is_object() && tree.contains("frameTree")
                         ? tree["frameTree"].value("frame", Json())
                         : Json();
  const std::string frame_id = text_of(frame, "id");
  const std::string loader = text_of(frame, "loaderId");
  if (frame_id.empty())
    return std::unexpected(BrowserError(BrowserError::Kind::failed, "the page has no frame"));
  auto context = service.worlds().find(page.target, loader);
  if (!context) {
    Json params = Json::object();
    params["frameId"] = frame_id;
    params["worldName"] = std::string(kWorld);
    const Json made = VOK_TRY(page.command("Page.createIsolatedWorld", std::move(params), cancel));
    if (!made.is_object() || !made.contains("executionContextId") ||
        !made["executionContextId"].is_number_integer())
      return std::unexpected(
          BrowserError(BrowserError::Kind::failed, "the page gave no world to read it in"));
    // The id is recorded under this loader, so later calls on the same document reuse the world
    // and the element numbers in it.
    context = made["executionContextId"].get<std::int64_t>();
    service.worlds().record(page.target, loader, *context);
  }
  return page.eval_in(expression, context, cancel);
}

// A final newline opens no new line: "a\nb\n" has 2 lines, and so does "a\n\n".
std::size_t count_lines(std::string_view text) {
  if (text.empty()) return 0;
  std::size_t lines = 1;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n' && i + 1 < text.size()) ++lines;
  return lines;
}

std::optional<vok_runtime::distill::Distilled> distill(std::string_view action,
                                                       const Json& result) {
  if (action != "browser.open" && action != "browser.read" && action != "browser.back" &&
      action != "browser.click" && action != "browser.type")
    return std::nullopt;
  // An action from the list whose result has no elements array is left undistilled as well.
  if (!result.is_object() || !result.contains("elements") || !result["elements"].is_array())
    return std::nullopt;
  const Json& elements = result["elements"];
  const std::string url = text_of(result, "url");
  std::uint64_t lines = 0;
  // A missing, negative or non-integer count leaves lines at 0. The sign is tested first because
  // reading -1 as unsigned would give a huge number.
  if (const auto it = result.find("lines");
      it != result.end() &&
      (it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0)))
    lines = it->get<std::uint64_t>();
  const bool signed_in = result.contains("signed_in") && result["signed_in"].is_boolean() &&
                         result["signed_in"].get<bool>();
  std::string out = fmt::format("\"{}\" {}{} ({} lines, {} elements)", text_of(result, "title"),
                                url, signed_in ? " \u00b7 signed in" : "", lines, elements.size());
  std::size_t shown = 0;
  for (const Json& e : elements) {
    // The count is compared before it rises, so 40 elements are written and the 41st ends the
    // loop. With exactly 40 there is no note about more.
    if (shown++ == 40) break;
    // A filled field reads [3] textbox "City" = "Oslo", and a ticked box ends in (checked).
    out += "\n[";
    // The ref is written as JSON, so the number stands as the scripts take it; an element without
    // one shows null.
    out += e.is_object() && e.contains("ref") ? vok_core::json::dump(e["ref"]) : "null";
    out += "] " + text_of(e, "role") + " \"" + text_of(e, "name") + "\"";
    if (e.is_object() && e.contains("value") && e["value"].is_string())
      out += " = \"" + e["value"].get<std::string>() + "\"";
    if (e.is_object() && e.contains("checked") && e["checked"].is_boolean())
      out += e["checked"].get<bool>() ? " (checked)" : " (not checked)";
  }
  if (elements.size() > 40)
    out += "\n(more elements: get_evidence on this result, path \"elements\")";
  // Has to be a named string: head below is only a view into it.
  const std::string text = text_of(result, "text");
  bool cut = false;
  // Counts characters, not bytes, so the cut never splits one: 800 two-byte letters are kept as
  // 1600 bytes.
  const std::string_view head = first_chars(text, 800, cut);
  if (!head.empty()) {
    out += "\nText:\n";
    out += head;
  }
  if (cut) out += "\n(the rest: get_evidence on this result, path \"text\", with `match`)";
  return vok_runtime::distill::Distilled{std::move(out), {url}};
}

}  // namespace vok_browser::reading
