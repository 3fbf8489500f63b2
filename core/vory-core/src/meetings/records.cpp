#include "meetings/records.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <numeric>

#include "net/api.h"
#include "text/text.h"
#include "text/timestamp.h"
#include "vory/base/utf8.h"

namespace vory::core {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

template <typename J>
const J* member(const J& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The meeting JSON without its large text fields; every other member stays where it was.
ojson record_without_large_fields(ojson record) {
  for (const char* key : {"transcriptText", "transcript_text", "transcript", "privateNotes", "private_notes", "summary",
                          "summaryText", "summary_text"}) {
    record.erase(key);
  }
  for (const char* key : {"detailedSummary", "detailed_summary"}) {
    auto it = record.find(key);
    if (it != record.end() && it->is_object()) it->erase("summary");
  }
  return record;
}

// Missing, null and the empty string pass on to the next key.
bool passes_over(const json* value) {
  return value == nullptr || value->is_null() || (value->is_string() && value->get_ref<const std::string&>().empty());
}

// The value under `first`, unless that passes over; then the one under `second` (possibly missing).
const json* first_present(const json& object, std::string_view first, std::string_view second) {
  const json* v = member(object, first);
  return passes_over(v) ? member(object, second) : v;
}

template <std::size_t N>
std::optional<std::string> first_text(const json& object, const std::array<std::string_view, N>& keys) {
  for (std::string_view key : keys) {
    if (const json* v = member(object, key)) {
      if (auto text = json_value_to_text(*v)) return text;
    }
  }
  return std::nullopt;
}

std::optional<std::string> text_of(const json& object, std::string_view key) {
  return first_text(object, std::array{key});
}

std::optional<std::string> raw_text(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
    case json::value_t::binary:
      return std::nullopt;
    case json::value_t::boolean:
      return std::string(value.get<bool>() ? "true" : "false");
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return value.dump();
    case json::value_t::string:
      return value.get<std::string>();
    case json::value_t::array: {
      std::string out;
      bool any = false;
      for (const json& element : value) {
        std::optional<std::string> t = json_value_to_text(element);
        if (!t) continue;
        if (any) out += '\n';
        out += *t;
        any = true;
      }
      return out;
    }
    case json::value_t::object: {
      static constexpr std::array<std::string_view, 8> kTextKeys = {"text",    "markdown", "summary", "overview",
                                                                    "content", "body",     "value",   "title"};
      if (auto t = first_text(value, kTextKeys)) return t;
      std::string out;
      bool any = false;
      for (const auto& [key, entry] : value.items()) {
        if (!entry.is_string() && !entry.is_array()) continue;
        std::optional<std::string> t = json_value_to_text(entry);
        if (any) out += "\n\n";
        if (t) out += *t;
        any = true;
      }
      return out;
    }
  }
  return std::nullopt;
}

// Runs of Unicode white space become one space, and the result stops after `max_chars` characters
// (a long summary is never collapsed past what the preview shows).
std::string collapse_white_space(std::string_view text, std::size_t max_chars) {
  std::string out;
  out.reserve(std::min(text.size(), max_chars * 4));
  bool pending_space = false;
  std::size_t chars = 0;
  std::size_t pos = 0;
  while (pos < text.size() && chars < max_chars) {
    const std::size_t start = pos;
    std::optional<char32_t> c = utf8::decode_at(text, pos);
    if (!c) pos = start + 1;
    if (c && utf8::is_white_space(*c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) {
      out += ' ';
      pending_space = false;
      if (++chars >= max_chars) break;
    }
    out.append(text.substr(start, pos - start));
    ++chars;
  }
  return out;
}

std::int64_t started_key(const MeetingRecord& record) {
  if (!record.started_at) return 0;
  return parse_timestamp_lenient(*record.started_at).value_or(0);
}

std::optional<std::int64_t> exact_i64(const json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

// ---- notes scanning helpers ----

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_alnum(char c) { return is_alpha(c) || (c >= '0' && c <= '9'); }

bool iequals_at(std::string_view text, std::size_t pos, std::string_view word) {
  if (text.size() - pos < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (lower(text[pos + i]) != word[i]) return false;
  }
  return true;
}

std::size_t find_char(std::string_view text, char c, std::size_t from) {
  if (from >= text.size()) return std::string_view::npos;
  const void* hit = std::memchr(text.data() + from, c, text.size() - from);
  return hit == nullptr ? std::string_view::npos
                        : static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
}

// "<p>" + a line break + "</p>" at pos: the length of the whole, else 0.
std::size_t empty_paragraph_at(std::string_view text, std::size_t pos) {
  if (!iequals_at(text, pos, "<p>")) return 0;
  std::size_t at = pos + 3;
  static constexpr std::array<std::string_view, 3> kBreaks = {"<br>", "<br/>", "<br />"};
  for (std::string_view br : kBreaks) {
    if (iequals_at(text, at, br) && iequals_at(text, at + br.size(), "</p>")) return 3 + br.size() + 4;
  }
  return 0;
}

// Whether the tag named [name, name + size) becomes a line break: `br` always, the block ends when closing.
bool tag_breaks_line(const char* name, std::size_t size, bool closing) {
  auto is = [&](std::string_view word) {
    if (size != word.size()) return false;
    for (std::size_t i = 0; i < size; ++i) {
      if (lower(name[i]) != word[i]) return false;
    }
    return true;
  };
  if (is("br")) return true;
  if (!closing) return false;
  switch (size) {
    case 1:
      return is("p");
    case 2:
      if (lower(name[0]) == 'h') return name[1] >= '1' && name[1] <= '6';
      return is("li") || is("tr");
    case 3:
      return is("div");
    case 10:
      return is("blockquote");
    default:
      return false;
  }
}

// Decodes the entities the editor writes, each once, and turns no-break spaces into spaces, in place
// (the text only shrinks).
void decode_entities_in_place(std::string& text) {
  struct Entity {
    std::string_view name;
    char value;
  };
  static constexpr std::array<Entity, 8> kEntities = {{{"&lt;", '<'},
                                                       {"&gt;", '>'},
                                                       {"&quot;", '"'},
                                                       {"&#39;", '\''},
                                                       {"&#039;", '\''},
                                                       {"&apos;", '\''},
                                                       {"&nbsp;", ' '},
                                                       {"&amp;", '&'}}};
  // No entity holds another "&" or a "<", ">", quote or space, and "&amp;" comes last, so one pass
  // left to right decodes exactly what replacing each entity in turn would.
  char* const data = text.data();
  const std::size_t size = text.size();
  const std::string_view view(data, size);
  std::size_t read = 0;
  std::size_t write = 0;
  std::size_t amp = find_char(view, '&', 0);
  std::size_t nbsp = find_char(view, '\xC2', 0);
  while (true) {
    const std::size_t next = std::min(amp, nbsp);
    if (next == std::string_view::npos) break;
    std::memmove(data + write, data + read, next - read);
    write += next - read;
    read = next;
    if (next == nbsp) {
      if (read + 1 < size && data[read + 1] == '\xA0') {
        data[write++] = ' ';
        read += 2;
      } else {
        data[write++] = data[read++];
      }
    } else {
      const Entity* hit = nullptr;
      for (const Entity& e : kEntities) {
        if (view.compare(read, e.name.size(), e.name) == 0) {
          hit = &e;
          break;
        }
      }
      data[write++] = hit != nullptr ? hit->value : '&';
      read += hit != nullptr ? hit->name.size() : 1;
    }
    if (amp < read) amp = find_char(view, '&', read);
    if (nbsp < read) nbsp = find_char(view, '\xC2', read);
  }
  std::memmove(data + write, data + read, size - read);
  text.resize(write + (size - read));
}

}  // namespace

// ---- readers ----

std::optional<std::string> json_value_to_text(const json& value) {
  std::optional<std::string> text = raw_text(value);
  if (!text) return std::nullopt;
  const std::string_view trimmed = trim_unicode(*text);
  if (trimmed.empty()) return std::nullopt;
  if (trimmed.size() == text->size()) return text;
  return std::string(trimmed);
}

std::optional<std::string> meeting_summary_from_json(const json& meeting) {
  if (!meeting.is_object()) return std::nullopt;
  if (const json* detailed = first_present(meeting, "detailedSummary", "detailed_summary");
      detailed != nullptr && detailed->is_object()) {
    if (auto text = text_of(*detailed, "summary")) return text;
  }
  return first_text(meeting, std::array<std::string_view, 2>{"summaryText", "summary_text"});
}

std::vector<std::string> meeting_json_text(const json& array) {
  std::vector<std::string> out;
  if (!array.is_array()) return out;
  for (const json& item : array) {
    const json* text = item.is_string() ? &item : member(item, "text");
    if (text == nullptr || !text->is_string()) continue;
    const std::string& s = text->get_ref<const std::string&>();
    if (trim_unicode(s).empty()) continue;
    out.push_back(s);
  }
  return out;
}

std::vector<std::string> meeting_attendees_from_json(const json& array) {
  std::vector<std::string> out;
  if (!array.is_array()) return out;
  for (const json& item : array) {
    const json* name = nullptr;
    if (item.is_string()) {
      name = &item;
    } else if (item.is_object()) {
      for (std::string_view key : {"name", "displayName", "display_name", "email"}) {
        const json* v = member(item, key);
        if (v != nullptr && v->is_string()) {
          name = v;
          break;
        }
      }
    }
    if (name == nullptr) continue;
    const std::string& s = name->get_ref<const std::string&>();
    std::string before_at = s.substr(0, s.find('@'));
    if (trim_unicode(before_at).empty()) continue;
    out.push_back(std::move(before_at));
  }
  return out;
}

std::vector<Participant> meeting_participant_from_json(const json& array) {
  std::vector<Participant> out;
  if (!array.is_array()) return out;
  for (const json& item : array) {
    if (!item.is_object()) continue;
    Participant p;
    p.name = first_text(item, std::array<std::string_view, 3>{"name", "displayName", "display_name"}).value_or("");
    if (auto email = text_of(item, "email"); email && email->find('@') != std::string::npos) p.email = std::move(email);
    if (const json* host = member(item, "isHost")) {
      p.is_host = host->is_boolean() && host->get<bool>();
    } else if (const json* old = member(item, "is_host")) {
      p.is_host = old->is_boolean() && old->get<bool>();
    }
    if (p.name.empty() && !p.email) continue;
    out.push_back(std::move(p));
  }
  return out;
}

std::optional<MeetingRecord> meeting_record_from_json(const json& meeting) {
  if (!meeting.is_object()) return std::nullopt;
  MeetingRecord r;
  bool found = false;
  for (std::string_view key : {"sessionId", "session_id", "id", "externalMeetingId", "external_meeting_id"}) {
    const json* v = member(meeting, key);
    if (passes_over(v)) continue;
    // The first usable key decides: an id of another type rejects the meeting rather than guessing.
    if (!v->is_string()) return std::nullopt;
    r.id = v->get<std::string>();
    found = true;
    break;
  }
  if (!found) return std::nullopt;
  if (auto t = text_of(meeting, "title")) r.title = std::move(*t);
  if (auto p = text_of(meeting, "platform")) r.platform = std::move(*p);
  r.started_at = first_text(meeting, std::array<std::string_view, 6>{"startTime", "start_time", "startedAt",
                                                                     "started_at", "createdAt", "created_at"});
  r.ended_at = first_text(meeting, std::array<std::string_view, 4>{"endTime", "end_time", "endedAt", "ended_at"});
  r.updated_at = first_text(meeting, std::array<std::string_view, 2>{"updatedAt", "updated_at"});
  if (auto s = text_of(meeting, "status")) r.status = std::move(*s);
  if (auto summary = meeting_summary_from_json(meeting)) {
    r.summary = collapse_white_space(*summary, kSummaryPreviewChars);
  }
  if (const json* people = member(meeting, "participants"); people != nullptr && people->is_array()) {
    r.participants = meeting_participant_from_json(*people);
  }
  const json* folders = member(meeting, "folderIds");
  if (folders == nullptr || !folders->is_array()) folders = member(meeting, "folder_ids");
  if (folders != nullptr && folders->is_array()) {
    for (const json& f : *folders) {
      if (f.is_string() && !f.get_ref<const std::string&>().empty()) r.folder_ids.push_back(f.get<std::string>());
    }
  }
  return r;
}

std::optional<MeetingDetail> meeting_detail_from_json(const json& meeting, std::int64_t now_ms) {
  std::optional<MeetingRecord> record = meeting_record_from_json(meeting);
  if (!record) return std::nullopt;
  MeetingDetail d;
  d.meeting = std::move(*record);
  d.meeting.summary.reset();

  static const json kEmpty = json::object();
  const json* detailed = first_present(meeting, "detailedSummary", "detailed_summary");
  if (detailed == nullptr || !detailed->is_object()) detailed = &kEmpty;

  d.summary = meeting_summary_from_json(meeting).value_or("");
  if (const json* items = first_present(*detailed, "actionItems", "action_items"); items && items->is_array()) {
    d.action_items = meeting_json_text(*items);
  }
  d.notes_html = first_text(meeting, std::array<std::string_view, 2>{"privateNotes", "private_notes"}).value_or("");

  d.record = record_without_large_fields(ojson(meeting));

  const std::string& status = d.meeting.status;
  if (status == "processing" || status == "ended") {
    const std::optional<std::string>& when = d.meeting.ended_at ? d.meeting.ended_at : d.meeting.updated_at;
    if (when) {
      if (std::optional<std::int64_t> at = parse_timestamp_lenient(*when))
        d.processing = now_ms - *at < kProcessingWindowMs;
    }
  }
  d.transcript = first_text(meeting, std::array<std::string_view, 3>{"transcriptText", "transcript_text", "transcript"})
                     .value_or("");
  d.notes_editable = notes_editable(d.notes_html);
  d.notes = notes_html_to_text(d.notes_html);
  return d;
}

std::optional<MeetingFolder> meeting_folder_from_json(const json& folder) {
  if (!folder.is_object()) return std::nullopt;
  MeetingFolder f;
  std::optional<std::string> id = text_of(folder, "id");
  std::optional<std::string> name = text_of(folder, "name");
  if (!id || !name) return std::nullopt;
  f.id = std::move(*id);
  f.name = std::move(*name);
  f.color = text_of(folder, "color");
  if (const json* pinned = member(folder, "pinned"); pinned != nullptr && pinned->is_boolean())
    f.pinned = pinned->get<bool>();
  f.position = exact_i64(member(folder, "position")).value_or(0);
  std::optional<std::int64_t> count = exact_i64(member(folder, "meetingCount"));
  if (!count) count = exact_i64(member(folder, "meeting_count"));
  f.meeting_count = count.value_or(0);
  return f;
}

void meetings_cmp_by_time(std::vector<MeetingRecord>& records) {
  // Each time is parsed once, not once per comparison.
  std::vector<std::pair<std::int64_t, std::size_t>> keys;
  keys.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) keys.emplace_back(started_key(records[i]), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<MeetingRecord> sorted;
  sorted.reserve(records.size());
  for (const auto& [key, index] : keys) sorted.push_back(std::move(records[index]));
  records = std::move(sorted);
}

// ---- notes ----

bool notes_look_like_markup(std::string_view notes) {
  if (notes.size() < 2) return false;
  for (std::size_t lt = find_char(notes, '<', 0); lt != std::string_view::npos; lt = find_char(notes, '<', lt + 1)) {
    if (lt + 1 >= notes.size()) break;
    const char next = notes[lt + 1];
    if (is_alpha(next) || next == '!' || next == '/') return true;
  }
  return false;
}

bool notes_editable(std::string_view notes) {
  if (!notes_look_like_markup(notes)) return true;
  std::size_t lt = find_char(notes, '<', 0);
  while (lt != std::string_view::npos) {
    const std::size_t gt = find_char(notes, '>', lt + 1);
    if (gt == std::string_view::npos) return false;
    std::string_view tag = notes.substr(lt + 1, gt - lt - 1);
    while (!tag.empty() && tag.front() == '/') tag.remove_prefix(1);
    while (!tag.empty() && tag.back() == '/') tag.remove_suffix(1);
    tag = trim_unicode(tag);
    if (!ascii_iequals(tag, "p") && !ascii_iequals(tag, "br")) return false;
    lt = find_char(notes, '<', gt + 1);
  }
  return true;
}

std::string notes_html_to_text(std::string_view notes) {
  if (notes.empty() || !notes_look_like_markup(notes)) return std::string(notes);

  // One scan does what reads as two passes: empty paragraphs (a paragraph holding only a line break)
  // become one line break, then tags become line breaks or nothing. Neither ever lengthens the text.
  std::string out(notes.size(), '\0');
  char* write = out.data();
  std::size_t pos = 0;
  while (pos < notes.size()) {
    const std::size_t lt = find_char(notes, '<', pos);
    if (lt == std::string_view::npos) {
      std::memcpy(write, notes.data() + pos, notes.size() - pos);
      write += notes.size() - pos;
      break;
    }
    std::memcpy(write, notes.data() + pos, lt - pos);
    write += lt - pos;
    if (const std::size_t n = empty_paragraph_at(notes, lt)) {
      *write++ = '\n';
      pos = lt + n;
      continue;
    }
    const std::size_t gt = find_char(notes, '>', lt + 1);
    if (gt == std::string_view::npos) {
      std::memcpy(write, notes.data() + lt, notes.size() - lt);
      write += notes.size() - lt;
      break;
    }
    const bool closing = notes[lt + 1] == '/';
    std::size_t start = lt + 1;
    while (start < gt && notes[start] == '/') ++start;
    std::size_t end = start;
    while (end < gt && is_alnum(notes[end])) ++end;
    if (tag_breaks_line(notes.data() + start, end - start, closing)) *write++ = '\n';
    pos = gt + 1;
    // A "<p>" that closes this tag may open an empty paragraph. That paragraph was one "<br>" before
    // tags were read, so the tag really ends where the paragraph does.
    if (gt >= lt + 3 && notes[gt - 2] == '<') {
      if (const std::size_t n = empty_paragraph_at(notes, gt - 2)) pos = gt - 2 + n;
    }
  }
  out.resize(static_cast<std::size_t>(write - out.data()));

  decode_entities_in_place(out);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// ---- JSON form ----

ojson participant_to_json(const Participant& p) {
  ojson out = ojson::object();
  out["name"] = p.name;
  if (p.email) out["email"] = *p.email;
  if (p.is_host) out["is_host"] = true;
  return out;
}

void meeting_participants_to_json(ojson& object, const std::vector<Participant>& participants) {
  if (participants.empty()) return;
  ojson list = ojson::array();
  for (const Participant& p : participants) list.push_back(participant_to_json(p));
  object["participants"] = std::move(list);
}

namespace {

ojson optional_text(const std::optional<std::string>& text) { return text ? ojson(*text) : ojson(nullptr); }

void write_head(ojson& out, const MeetingRecord& r) {
  out["id"] = r.id;
  out["title"] = r.title;
  out["platform"] = r.platform;
  out["started_at"] = optional_text(r.started_at);
  out["ended_at"] = optional_text(r.ended_at);
  out["updated_at"] = optional_text(r.updated_at);
  out["status"] = r.status;
}

void write_lists(ojson& out, const MeetingRecord& r) {
  meeting_participants_to_json(out, r.participants);
  if (!r.folder_ids.empty()) out["folder_ids"] = r.folder_ids;
}

}  // namespace

ojson meeting_record_to_json(const MeetingRecord& record) {
  ojson out = ojson::object();
  write_head(out, record);
  if (record.summary) out["summary"] = *record.summary;
  write_lists(out, record);
  return out;
}

ojson meeting_detail_to_json(const MeetingDetail& d) {
  ojson out = ojson::object();
  write_head(out, d.meeting);
  write_lists(out, d.meeting);
  out["processing"] = d.processing;
  out["transcript"] = d.transcript;
  out["summary"] = d.summary;
  out["action_items"] = d.action_items;
  out["notes"] = d.notes;
  out["notes_html"] = d.notes_html;
  out["notes_editable"] = d.notes_editable;
  out["record"] = ojson(d.record);
  return out;
}

ojson meeting_folder_to_json(const MeetingFolder& f) {
  ojson out = ojson::object();
  out["id"] = f.id;
  out["name"] = f.name;
  if (f.color) out["color"] = *f.color;
  out["pinned"] = f.pinned;
  out["position"] = f.position;
  out["meeting_count"] = f.meeting_count;
  return out;
}

// ---- replies ----

const json* meeting_list_items(const json& body) {
  if (body.is_array()) return &body;
  const json* data = member(body, "data");
  return (data != nullptr && data->is_array()) ? data : nullptr;
}

ojson meetings_list_reply(const json& body) {
  std::vector<MeetingRecord> records;
  if (const json* items = meeting_list_items(body)) {
    records.reserve(items->size());
    for (const json& item : *items) {
      if (std::optional<MeetingRecord> r = meeting_record_from_json(item)) records.push_back(std::move(*r));
    }
  }
  meetings_cmp_by_time(records);
  if (records.size() > kMeetingsListMax) records.resize(kMeetingsListMax);
  ojson out = ojson::array();
  for (const MeetingRecord& r : records) out.push_back(meeting_record_to_json(r));
  return out;
}

ojson meeting_folders_reply(const json& body) {
  std::vector<MeetingFolder> folders;
  if (const json* items = meeting_list_items(body)) {
    for (const json& item : *items) {
      if (std::optional<MeetingFolder> f = meeting_folder_from_json(item)) folders.push_back(std::move(*f));
    }
  }
  meeting_folders_order(folders);
  ojson out = ojson::array();
  for (const MeetingFolder& f : folders) out.push_back(meeting_folder_to_json(f));
  return out;
}

std::optional<ojson> meeting_detail_reply(const ojson& body, std::int64_t now_ms) {
  const ojson* data = member(body, "data");
  const ojson& meeting = (data != nullptr && data->is_object()) ? *data : body;
  std::optional<MeetingDetail> detail = meeting_detail_from_json(json(meeting), now_ms);
  if (!detail) return std::nullopt;
  // The record as received: the sorted copy above serves the reading only.
  detail->record = record_without_large_fields(meeting);
  return meeting_detail_to_json(*detail);
}

}  // namespace vory::core
