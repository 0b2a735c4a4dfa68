// Projects and notes: their JSON forms and how new ones are made.
#include "vok_core/project.hpp"

#include "vok_core/json/record.hpp"

namespace vok_core::project {

namespace {

// `target` falls back to its default when the key is missing, while `id`, `name` and `created_at`
// must be there.
constexpr auto kProject = json::record<Project>(
    "struct Project", json::field("id", &Project::id), json::field("name", &Project::name),
    json::field("target", &Project::target).or_default(),
    json::field("workspace", &Project::workspace).optional(),
    json::field("parent", &Project::parent).optional(),
    json::field("created_at", &Project::created_at));

// These words are both the stored JSON form and what `text` returns, so changing one alters stored
// notes and displayed text together.
constexpr auto kNoteKind = json::vocabulary<NoteKind>({
    {"hypothesis", NoteKind::Hypothesis},
    {"assumption", NoteKind::Assumption},
    {"fact", NoteKind::Fact},
    {"evidence", NoteKind::Evidence},
    {"finding", NoteKind::Finding},
    {"contradiction", NoteKind::Contradiction},
    {"next_step", NoteKind::NextStep},
    {"question", NoteKind::Question},
    {"note", NoteKind::Note},
});

constexpr auto kAuthor = json::vocabulary<Author>({
    {"human", Author::Human},
    {"agent", Author::Agent},
});

// Neither citation list has `or_default`, so a stored note must carry both keys even when the
// lists are empty.
constexpr auto kNote = json::record<Note>(
    "struct Note", json::field("id", &Note::id), json::field("kind", &Note::kind),
    json::field("body", &Note::body), json::field("author", &Note::author),
    json::field("cites_invocations", &Note::cites_invocations),
    json::field("cites_artifacts", &Note::cites_artifacts),
    json::field("created_at", &Note::created_at));

}  // namespace

VOK_JSON_CODEC_FROM(Project, kProject)
VOK_JSON_CODEC_FROM(NoteKind, kNoteKind)
VOK_JSON_CODEC_FROM(Author, kAuthor)
VOK_JSON_CODEC_FROM(Note, kNote)

std::string_view text(NoteKind k) {
  return kNoteKind.text(k);
}
std::string_view text(Author a) {
  return kAuthor.text(a);
}

// Copies both views, so the caller's buffers need not outlive the call. `workspace` and `parent`
// are not set here; `with_parent` adds the latter.
Project Project::create(std::string_view name, std::string_view target) {
  Project p;
  p.id = ProjectId::create();
  p.name = std::string(name);
  p.target = std::string(target);
  p.created_at = time::DateTime::now();
  return p;
}

// Callable only on a temporary or a moved project, as in `Project::create(name,
// target).with_parent(id)`; the object it is called on is left moved-from.
Project Project::with_parent(ProjectId p) && {
  parent = std::move(p);
  // `*this` is an lvalue even in this overload, so without the move the whole project would be
  // copied.
  return std::move(*this);
}

// Sets no citations: the caller fills `cites_invocations` and `cites_artifacts` afterwards when
// the note rests on something.
Note Note::create(NoteKind kind, std::string_view body, Author author) {
  Note n;
  n.id = NoteId::create();
  n.kind = kind;
  n.body = std::string(body);
  n.author = author;
  n.created_at = time::DateTime::now();
  return n;
}

}  // namespace vok_core::project
