/*
 * Reads the user's reply to the sync offer as a choice, stores choices in the sync settings and
 * checks the form of git remote URLs. sync_choice_from_ask parses the tool's input and response,
 * finds the question that carries the offer's labels, looks for its answer in several places and
 * passes the text to classify_sync_answer. An empty result means that no choice could be read;
 * storing one is a separate call to record_sync_choice. The functions that store load the
 * settings, change a few fields and save the whole record, except reset_sync, which starts from a
 * default one.
 */
#include "qel/sync_answer.h"

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qel/clock.h"
#include "qel/sync_offer.h"
#include "qel/utf8.h"

namespace qel {
namespace {

using Json = nlohmann::json;
using Words = std::vector<std::string>;

bool is_ascii_letter_or_digit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Words as the classification reads them: ASCII letters lower-cased, the
// typographic apostrophe (U+2019) made plain, every other byte beyond ASCII
// part of a word, ASCII blanks and punctuation between words.
Words words_of(std::string_view text) {
  Words words;
  std::string word;
  // Two separators in a row add no empty word, and clear() brings the moved-from string back to a
  // known state.
  auto end_word = [&] {
    if (!word.empty()) words.push_back(std::move(word));
    word.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // U+2019 takes three bytes in UTF-8: two are skipped here and the third by the loop's own
    // step. This test must precede the one for bytes beyond ASCII, which would keep the mark as it
    // is and make "don't" miss its entry in COURTESIES.
    if (text.substr(i).starts_with("\u2019")) {
      word += '\'';
      i += 2;
    } else if (static_cast<unsigned char>(c) >= 0x80 || is_ascii_letter_or_digit(c) || c == '\'') {
      word += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    } else {
      end_word();
    }
  }
  end_word();
  return words;
}

struct Label {
  std::string_view text;
  SyncChoice choice;
};

// The prompt tells the agent to show these labels verbatim. A label changed here but not there
// would keep carries_labels from finding the question.
constexpr std::array<Label, 3> LABELS = {{{"Enable now", SyncChoice::Enable},
                                          {"No, never", SyncChoice::Decline},
                                          {"Remind me in 12h", SyncChoice::RemindLater}}};

// Continuation phrases, each as its words.
const Words CONTINUATIONS[] = {
    {"later"},           {"not", "now"},     {"not", "yet"},   {"not", "right", "now"},
    {"ignore"},          {"stop", "asking"}, {"remind", "me"}, {"skip"},
    {"another", "time"}, {"never", "mind"},
};

constexpr std::string_view REFUSALS[] = {"no", "nope", "nah", "never", "decline"};

// Words that may stand beside a refusal without turning its sense.
constexpr std::string_view COURTESIES[] = {
    "thanks", "thank", "you", "thx",  "way",  "not",  "interested", "sorry", "please",
    "i",      "i'm",   "im",  "am",   "just", "ever", "again",      "don't", "dont",
    "want",   "need",  "it",  "this", "that", "sync", "ask",        "me",    "for",
};

template <typename List>
bool listed(const List& list, std::string_view word) {
  for (std::string_view entry : list)
    if (entry == word) return true;
  return false;
}

// The phrase must stand as whole words in a row: "not now" is found in "no, not now" but not in
// "not right now", which therefore has its own entry.
bool contains_phrase(const Words& words, const Words& phrase) {
  if (phrase.size() > words.size()) return false;
  for (std::size_t i = 0; i + phrase.size() <= words.size(); ++i) {
    bool all = true;
    for (std::size_t j = 0; all && j < phrase.size(); ++j) all = words[i + j] == phrase[j];
    if (all) return true;
  }
  return false;
}

bool is_label(std::string_view text, std::string_view label) {
  return words_of(text) == words_of(label);
}

// Host JSON is nested a few levels deep; a bound keeps a pathological input
// from costing the hook its stack.
constexpr int MAX_DEPTH = 64;

// Gives nothing on malformed JSON or on nesting beyond the bound. The outermost container starts
// at depth 0, so 64 levels pass and a 65th fails.
std::optional<Json> parse(std::string_view text) {
  bool too_deep = false;
  Json::parser_callback_t bound = [&too_deep](int depth, Json::parse_event_t event, Json&) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= MAX_DEPTH)
      too_deep = true;
    return !too_deep;
  };
  Json value = Json::parse(text.begin(), text.end(), bound, /*allow_exceptions=*/false);
  // A top-level value turned down by the callback comes back as null, not as discarded, so the
  // flag has to be checked as well.
  if (value.is_discarded() || too_deep) return std::nullopt;
  return value;
}

// A value given as a JSON string holding JSON is read as what it holds.
std::optional<Json> unwrapped(std::optional<Json> value) {
  // Takes off one layer only. A string that holds no JSON stays a string, which read_response then
  // treats as plain text.
  if (value && value->is_string())
    if (std::optional<Json> inner = parse(value->get_ref<const std::string&>())) return inner;
  return value;
}

// The pointer leads into `object` and is good only while that lives unchanged. Null for anything
// but an object lets callers look up members without checking the type first.
const Json* member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

const std::string* text_member(const Json& object, std::string_view name) {
  const Json* value = member(object, name);
  return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// Order, case, punctuation and further options make no difference, but one missing label rules the
// question out.
bool carries_labels(const Json& question) {
  const Json* options = member(question, "options");
  if (!options || !options->is_array()) return false;
  for (const Label& label : LABELS) {
    bool found = false;
    for (const Json& option : *options) {
      const std::string* text = text_member(option, "label");
      if (text && is_label(*text, label.text)) found = true;
    }
    if (!found) return false;
  }
  return true;
}

// The text of the first question of `call` that carries the offer's labels.
const std::string* offer_question(const Json& call) {
  const Json* questions = member(call, "questions");
  if (!questions || !questions->is_array()) return nullptr;
  for (const Json& question : *questions) {
    const std::string* text = text_member(question, "question");
    if (text && carries_labels(question)) return text;
  }
  return nullptr;
}

// In the text shown to the model the answer follows its question as
// "QUESTION"="ANSWER", pairs separated by ", " and the last followed by ".".
std::optional<std::string> answer_in_text(std::string_view text, std::string_view question) {
  const std::string opening = "\"" + std::string(question) + "\"=\"";
  const std::size_t at = text.find(opening);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t from = at + opening.size();
  // An answer may itself hold quotes, so a quote ends it only when the text stops there or goes on
  // as a separator would. In "Q"="say "hi" now", "R"="x". the quotes around hi are passed over,
  // and the answer to Q is: say "hi" now.
  for (std::size_t end = text.find('"', from); end != std::string_view::npos;
       end = text.find('"', end + 1)) {
    const std::string_view after = text.substr(end + 1);
    if (after.empty() || after.starts_with(", \"") || after.starts_with('.'))
      return std::string(text.substr(from, end - from));
  }
  return std::nullopt;
}

// The response as the tool's output object, and the texts of its content
// blocks when it came as content.
struct Response {
  Json object;
  std::vector<std::string> texts;
};

// Accepts a plain string, an array of blocks, an object with a "content" array, or the output
// object itself. Unreadable JSON leaves `object` null and `texts` empty, so the lookups that
// follow find nothing.
Response read_response(std::string_view json) {
  Response response;
  std::optional<Json> value = unwrapped(parse(json));
  if (!value) return response;
  if (value->is_string()) {
    response.texts.push_back(value->get<std::string>());
    return response;
  }
  const Json* blocks = value->is_array() ? &*value : member(*value, "content");
  if (!blocks || !blocks->is_array()) {
    response.object = std::move(*value);
    return response;
  }
  for (const Json& block : *blocks) {
    const std::string* text = text_member(block, "text");
    if (!text) continue;
    std::optional<Json> inner = parse(*text);
    // The first block that holds a JSON object becomes the output object; later ones are kept as
    // text.
    if (inner && inner->is_object() && !response.object.is_object())
      response.object = std::move(*inner);
    else
      response.texts.push_back(*text);
  }
  return response;
}

// The host's own marks of a question left without an answer; any other
// value is to be read as no mark.
bool marked_unanswered(const Json& response, const std::string& question) {
  const Json* annotations = member(response, "annotations");
  const Json* note = annotations ? member(*annotations, question) : nullptr;
  const std::string* how = note ? text_member(*note, "unanswered") : nullptr;
  return how && (*how == "skipped" || *how == "replied_in_chat" || *how == "dismissed");
}

std::expected<SyncSettings, IoError> store(const SyncSettings& record) {
  if (auto saved = save_sync_settings(record); !saved) return std::unexpected(saved.error());
  return record;
}

}  // namespace

// The order of the checks decides mixed answers. "No, not now" holds a refusal but gives
// RemindLater, since continuation phrases come first; "no thanks" gives Decline. Enable comes only
// from its full label, so a bare "enable" gives nothing.
std::optional<SyncChoice> classify_sync_answer(std::string_view answer) {
  const Words words = words_of(answer);
  if (words.empty()) return std::nullopt;
  for (const Label& label : LABELS)
    if (words == words_of(label.text)) return label.choice;
  for (const Words& phrase : CONTINUATIONS)
    if (contains_phrase(words, phrase)) return SyncChoice::RemindLater;
  bool refused = false;
  for (const std::string& word : words) {
    // One word from neither list makes the answer unclear, even after a refusal: "no idea" gives
    // nothing, not Decline. Courtesies alone do not count as a refusal either.
    if (listed(REFUSALS, word))
      refused = true;
    else if (!listed(COURTESIES, word))
      return std::nullopt;
  }
  if (refused) return SyncChoice::Decline;
  return std::nullopt;
}

std::optional<SyncChoice> sync_choice_from_ask(std::string_view tool_input_json,
                                               std::string_view tool_response_json) {
  const Json input = unwrapped(parse(tool_input_json)).value_or(Json());
  const Response response = read_response(tool_response_json);
  // The output repeats the questions; it stands in only for an input
  // without them.
  const Json* asked = member(input, "questions");
  // Both operands are const lvalues, so the choice between them makes no copy. The returned
  // pointer leads into `input` or `response`, which live to the end of this function.
  const std::string* question =
      offer_question(asked && asked->is_array() ? input : response.object);
  if (!question) return std::nullopt;
  if (marked_unanswered(response.object, *question)) return std::nullopt;

  // The first source that has an answer wins, even if its text cannot be classified: the
  // response's "answers", the input's "answers", the text blocks, then the "response" text.
  std::optional<std::string> answer;
  for (const Json* call : {&response.object, &input}) {
    const Json* answers = member(*call, "answers");
    if (const std::string* text = answers ? text_member(*answers, *question) : nullptr) {
      answer = *text;
      break;
    }
  }
  for (std::size_t i = 0; !answer && i < response.texts.size(); ++i)
    answer = answer_in_text(response.texts[i], *question);
  if (!answer)
    if (const std::string* typed = text_member(response.object, "response")) answer = *typed;
  if (!answer) return std::nullopt;
  return classify_sync_answer(*answer);
}

std::expected<SyncSettings, IoError> record_sync_choice(SyncChoice choice,
                                                        std::chrono::system_clock::time_point now) {
  if (choice == SyncChoice::RemindLater) return remind_sync_later(now, SYNC_REMIND_DELAY);
  SyncSettings record = load_sync_settings();
  // Enable notes only the time of the acknowledgement and leaves the state as loaded; enable_sync
  // sets the state together with the remote.
  if (choice == SyncChoice::Decline)
    record.state = SyncState::Declined;
  else
    record.acked_ts = now_text(now);
  return store(record);
}

std::expected<SyncSettings, IoError> remind_sync_later(std::chrono::system_clock::time_point now,
                                                       std::chrono::seconds delay) {
  SyncSettings record = load_sync_settings();
  record.state = SyncState::RemindLater;
  // should_offer compares this text with the current time byte by byte, so it must come from
  // now_text too.
  record.remind_after_ts = now_text(now + delay);
  return store(record);
}

bool is_git_remote_url(std::string_view url) {
  // A leading dash would reach git as an option.
  if (!is_valid_utf8(url) || url.starts_with('-')) return false;
  // Refuses blanks, control characters and DEL. Bytes beyond ASCII pass, having been checked as
  // UTF-8 above.
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
  // scheme://[USER@]HOST[:PORT]/PATH, with HOST and PATH not empty.
  for (std::string_view scheme : {"https://", "ssh://"}) {
    if (!url.starts_with(scheme)) continue;
    std::string_view rest = url.substr(scheme.size());
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos || slash + 1 == rest.size()) return false;
    std::string_view authority = rest.substr(0, slash);
    // The last '@' ends the user part, so an earlier one counts as part of it. What remains must
    // not start with ':', which would be a port without a host.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
      authority.remove_prefix(at + 1);
    return !authority.empty() && !authority.starts_with(':');
  }
  // USER@HOST:PATH; a "://" makes it a URL of a scheme refused above.
  if (url.find("://") != std::string_view::npos) return false;
  // Both are first occurrences, so a colon before the '@' is refused. In "git@host:path" the '@'
  // is at 3 and the colon at 8: the host is the 4 bytes from 4, and the path starts at 9.
  const std::size_t at = url.find('@');
  const std::size_t colon = url.find(':');
  if (at == std::string_view::npos || at == 0 || colon == std::string_view::npos || colon < at)
    return false;
  const std::string_view host = url.substr(at + 1, colon - at - 1);
  return !host.empty() && host.find('/') == std::string_view::npos && colon + 1 < url.size();
}

// Stores the URL as given; its form is checked by a separate call to is_git_remote_url.
std::expected<SyncSettings, IoError> enable_sync(std::string_view remote_url) {
  SyncSettings record = load_sync_settings();
  record.state = SyncState::Enabled;
  record.remote_url = std::string(remote_url);
  return store(record);
}

// The old record is not loaded, so none of its fields carry over.
std::expected<SyncSettings, IoError> reset_sync() { return store(SyncSettings{}); }

}  // namespace qel
