/*
 * Checks how an answer to the sync offer becomes a choice and how that choice is stored. The first
 * two tables touch no files: plain text goes through classify_sync_answer and whole
 * question-and-answer JSON through sync_choice_from_ask, and both yield a choice or an empty
 * optional. The RecordTest cases then work on a settings.json in a directory of their own, passing
 * the time in where it matters, and compare the returned record, the reloaded one and the text of
 * the file. Full records and neighbouring members around sync make a lost value visible. The last
 * table checks which strings count as git remote URLs.
 */
#include "qel/sync_answer.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qel/clock.h"
#include "qel/settings.h"
#include "qel/sync_offer.h"
#include "test_support.h"

namespace qel {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono;
using Json = nlohmann::ordered_json;
using test::read_all;
using test::write_all;

constexpr auto Enable = SyncChoice::Enable;
constexpr auto Decline = SyncChoice::Decline;
constexpr auto Remind = SyncChoice::RemindLater;
// A default-constructed optional is empty, so this stands for "no choice was made" and compares
// unequal to all three choices above.
constexpr std::optional<SyncChoice> None;

struct AnswerCase {
  std::string answer;
  std::optional<SyncChoice> expected;
};

// The rows fix an order of precedence. A phrase that defers wins over a refusal, so "no, not now"
// gives Remind while plain "no" gives Decline. Words match whole: "nowhere" and "knowledge"
// contain "no" but give None. Agreement such as "yes" or "enable" is not enough for Enable; the
// rows that reach it hold just the label, give or take case, spacing and closing punctuation. Keep
// these groups in mind when adding a phrase, since a new one can change the result of a longer
// answer.
TEST(ClassifySyncAnswer, Table) {
  const AnswerCase cases[] = {
      // The labels, verbatim and as people retype them.
      {"Enable now", Enable},
      {"No, never", Decline},
      {"Remind me in 12h", Remind},
      {"enable now", Enable},
      {"ENABLE NOW", Enable},
      {"  Enable   now \n", Enable},
      {"Enable now!", Enable},
      {"no never", Decline},
      {"No, never.", Decline},
      {"\tNO,  NEVER ", Decline},
      {"remind me in 12H", Remind},
      {"Remind me in 12h.", Remind},
      // Continuation phrases defer.
      {"later", Remind},
      {"Later.", Remind},
      {"maybe later", Remind},
      {"I'll do it later", Remind},
      {"not now", Remind},
      {"Not right now, thanks", Remind},
      {"not yet", Remind},
      {"ignore", Remind},
      {"Ignore this", Remind},
      {"stop asking", Remind},
      {"Stop asking me", Remind},
      {"remind me tomorrow", Remind},
      {"skip", Remind},
      {"another time", Remind},
      {"yes, but later", Remind},
      // A refusal inside a continuation defers: the milder, reversible one.
      {"not now, but never mind", Remind},
      {"no, maybe later", Remind},
      {"no, not now", Remind},
      {"never mind", Remind},
      // Explicit refusals decline.
      {"no", Decline},
      {"No.", Decline},
      {"never", Decline},
      {"No thanks", Decline},
      {"no thank you", Decline},
      {"nope", Decline},
      {"Nah", Decline},
      {"no way", Decline},
      {"decline", Decline},
      {"No, I don't want it", Decline},
      {"No, I don\u2019t want it", Decline},
      {"never ask me again", Decline},
      {"no, not interested", Decline},
      // Neither: nothing is recorded.
      {"", None},
      {"   ", None},
      {"\n\t", None},
      {"...", None},
      {"yes", None},
      {"yes please", None},
      {"Yes!", None},
      {"sure", None},
      {"Enable now please", None},
      {"enable", None},
      {"no problem", None},
      {"no preference", None},
      {"[No preference]", None},
      {"no, enable it", None},
      {"I have no idea", None},
      {"now", None},
      {"Enable now, No, never", None},
      {"knowledge", None},
      {"nowhere", None},
      {"Remind me in 12 hours", Remind},  // "remind me"
      // Other languages are not guessed at.
      {"nein", None},
      {"non, jamais", None},
      {"plus tard", None},
      {"sp\xC3\xA4ter", None},
      {"\xE5\xBE\x8C\xE3\x81\xA7", None},
      {"\xE3\x81\x84\xE3\x81\x84\xE3\x81\x88", None},
      {"\xFF\xFE", None},
  };
  // The answer is printed between quotes because several rows are empty or hold nothing but white
  // space, which would otherwise be invisible in a failure message.
  for (const AnswerCase& c : cases)
    EXPECT_EQ(classify_sync_answer(c.answer), c.expected) << '"' << c.answer << '"';
}

// The offer's question as an agent following the instructions asks it.
Json offer_question(const std::string& text = "Enable cross-machine context sync?") {
  // In nlohmann's brace syntax, a list whose elements are all pairs starting with a string becomes
  // an object, and other lists become arrays. So each label and description group is an object,
  // and the three groups together form the options array. Changing the nesting of the braces
  // changes the JSON without a compile error.
  return {{"question", text},
          {"header", "Sync"},
          {"options",
           {{{"label", "Enable now"}, {"description", "Run /ostrel-sync-setup"}},
            {{"label", "No, never"}, {"description", "Never ask again"}},
            {{"label", "Remind me in 12h"}, {"description", "Ask again later"}}}},
          {"multiSelect", false}};
}

Json other_question(const std::string& text = "Which library should we use?") {
  // This question shares the label "No, never" with the offer on purpose: one matching label must
  // not make it count as the offer.
  return {{"question", text},
          {"header", "Library"},
          {"options",
           {{{"label", "date-fns"}, {"description", "small"}},
            {{"label", "No, never"}, {"description", "none"}}}},
          {"multiSelect", false}};
}

// Same text as the default of offer_question. It is the key under which the answers object holds
// the reply, so the two must stay equal or the lookups in the tables below miss.
const std::string Q = "Enable cross-machine context sync?";

Json input_of(std::vector<Json> questions) { return {{"questions", questions}}; }

// The output of the tool as the schema gives it.
Json output_of(std::vector<Json> questions, Json answers) {
  // The answers are keyed by question text, not by position, as in {"Enable cross-machine context
  // sync?": "No, never"}.
  return {{"questions", questions}, {"answers", answers}};
}

// Both input and response are serialized text, so that rows can also hold broken JSON, JSON
// strings and empty text.
struct AskCase {
  const char* name;
  std::string input;
  std::string response;
  std::optional<SyncChoice> expected;
};

// The rows vary one thing at a time around a plain pair, the offer as input and one answer in the
// response. They show that the offer is known by its option labels: a question with the offer's
// text but other options gives None, while extra options or labels in another case still count.
TEST(SyncChoiceFromAsk, Table) {
  const std::string input = input_of({offer_question()}).dump();
  // Builds the normal response for one answer. The lambda captures by reference but returns
  // finished text, so each row owns its own string.
  auto answered = [&](const std::string& answer) {
    return output_of({offer_question()}, {{Q, answer}}).dump();
  };
  Json unanswered = output_of({offer_question()}, {{Q, "[No preference]"}});
  // The annotation marks the question as skipped. The answer text here would give None by itself,
  // so the next document pairs a mark with a real label.
  unanswered["annotations"] = {{Q, {{"unanswered", "skipped"}}}};
  Json dismissed = output_of({offer_question()}, {{Q, "No, never"}});
  // The answer reads "No, never", which alone would decline. The "dismissed" mark has to override
  // it, or closing the dialog would be stored as a lasting refusal.
  dismissed["annotations"] = {{Q, {{"unanswered", "dismissed"}}}};
  Json odd_mark = output_of({offer_question()}, {{Q, "No, never"}});
  // A mark with an unknown value must not hide the answer, so this document still gives Decline.
  odd_mark["annotations"] = {{Q, {{"unanswered", "later-maybe"}, {"notes", "x"}}}};
  Json typed = output_of({offer_question()}, Json::object());
  // The answers object is empty here and the typed text sits in the response member, which is read
  // in its place and gives Remind.
  typed["response"] = "not now";
  Json answered_in_input = input_of({offer_question()});
  // Answers may also stand in the input. One row pairs this with "{}" and gets Remind; another
  // pairs it with a response saying "No, never" and gets Decline, so the response has precedence.
  answered_in_input["answers"] = {{Q, "Remind me in 12h"}};
  Json retyped_labels = offer_question();
  // Indexes 0 and 2 are the enable and remind labels as offer_question orders them; reordering the
  // options there would make these lines change other labels.
  retyped_labels["options"][0]["label"] = "enable now";
  retyped_labels["options"][2]["label"] = "Remind me in 12H";
  Json two_labels = offer_question();
  // Removes "Remind me in 12h". With only two of the three labels left the question is no longer
  // taken for the offer, even though the answer is one of its labels.
  two_labels["options"].erase(2);
  Json fourth_option = offer_question();
  fourth_option["options"].push_back({{"label", "Tell me more"}, {"description", "?"}});
  // A sentence in place of the answers object, with question and answer as quoted pairs. Another
  // question comes first, so the pair must be found by its question text; taking the first pair
  // would give "date-fns".
  const std::string text_block =
      "User has answered your questions: \"Which library should we use?\"=\"date-fns\", \"" + Q +
      "\"=\"No, never\". You can now continue with the user's answers in mind.";
  // The answer itself contains quotes: not "now", sorry. Ending it at the first inner quote would
  // leave only "not ", without the "now" that makes it a deferral.
  const std::string quoted_answer =
      "User has answered your questions: \"" + Q + "\"=\"not \"now\", sorry\".";

  // The questions come from the input where it has a usable array, otherwise from the response:
  // with {"questions":{"a":1}} as input the response still yields Decline. Text that does not
  // parse must end in None and not in an exception or a crash, which the rows with 100000 open
  // brackets check for deep recursion. The truncated row is cut after 40 characters, inside the
  // question text.
  const AskCase cases[] = {
      // The schema's shapes.
      {"enable", input, answered("Enable now"), Enable},
      {"decline", input, answered("No, never"), Decline},
      {"remind", input, answered("Remind me in 12h"), Remind},
      {"freeform other", input, answered("maybe later"), Remind},
      {"freeform refusal", input, answered("nope"), Decline},
      {"freeform neither", input, answered("yes please"), None},
      {"empty answer", input, answered(""), None},
      {"skipped", input, unanswered.dump(), None},
      {"dismissed", input, dismissed.dump(), None},
      {"an unknown mark is no mark", input, odd_mark.dump(), Decline},
      {"typed in place of a choice", input, typed.dump(), Remind},
      {"answers in the input", answered_in_input.dump(), "{}", Remind},
      {"response first", answered_in_input.dump(), answered("No, never"), Decline},
      {"questions only in the response", "{}", answered("No, never"), Decline},
      {"among other questions", input_of({other_question(), offer_question()}).dump(),
       output_of({other_question(), offer_question()},
                 {{"Which library should we use?", "Enable now"}, {Q, "No, never"}})
           .dump(),
       Decline},
      {"labels as retyped", input_of({retyped_labels}).dump(), answered("No, never"), Decline},
      {"a fourth option", input_of({fourth_option}).dump(), answered("No, never"), Decline},
      // Not the offer.
      {"other question", input_of({other_question()}).dump(),
       output_of({other_question()}, {{"Which library should we use?", "No, never"}}).dump(), None},
      {"two labels only", input_of({two_labels}).dump(), answered("No, never"), None},
      {"the input decides over the response", input_of({other_question(Q)}).dump(),
       answered("No, never"), None},
      {"answer under another question", input,
       output_of({offer_question()}, {{"Something else?", "No, never"}}).dump(), None},
      // Other forms of the response.
      {"response as a JSON string", input, Json(answered("No, never")).dump(), Decline},
      {"input as a JSON string", Json(input).dump(), answered("No, never"), Decline},
      {"content blocks holding the object", input,
       Json::array({{{"type", "text"}, {"text", answered("Remind me in 12h")}}}).dump(), Remind},
      {"content member with text shown to the model", input,
       Json{{"content", Json::array({{{"type", "text"}, {"text", text_block}}})}}.dump(), Decline},
      {"text shown to the model as a string", input, Json(text_block).dump(), Decline},
      {"quotes inside the shown answer", input, Json(quoted_answer).dump(), Remind},
      {"shown text without the question", input,
       Json("User has answered your questions: \"Other?\"=\"No, never\".").dump(), None},
      // Input that does not read.
      {"no JSON", "not json", "not json", None},
      {"empty", "", "", None},
      {"truncated response", input, answered("No, never").substr(0, 40), None},
      {"deep nesting", std::string(100000, '[') + std::string(100000, ']'),
       std::string(100000, '['), None},
      {"questions not an array", R"({"questions":{"a":1}})", answered("No, never"), Decline},
      {"options not objects",
       R"({"questions":[{"question":"Q?","options":["Enable now","No, never","Remind me in 12h"]}]})",
       R"({"answers":{"Q?":"No, never"}})", None},
  };
  for (const AskCase& c : cases)
    EXPECT_EQ(sync_choice_from_ask(c.input, c.response), c.expected) << c.name;
}

// Each test gets a qel home of its own.
class RecordTest : public ::testing::Test {
 protected:
  // The functions under test take no path; they find settings.json through this variable. It
  // belongs to the whole process, so each test has to set it again before its body runs.
  void SetUp() override { test::set_env_var("QEL_HOME", home_.path().string()); }
  fs::path file() const { return home_.path() / "settings.json"; }
  Sandbox home_;
};

// 2027-01-02T05:18:30.700Z: a fraction that must be dropped, not rounded.
const system_clock::time_point NOW =
    sys_days{year{2027} / January / 2} + hours{5} + minutes{18} + seconds{30} + milliseconds{700};

// A record with every member set, so that a member lost on the way shows.
SyncSettings full_record() {
  SyncSettings r;
  r.state = SyncState::Unset;
  r.remote_url = "git@github.com:me/qel-agent-storage.git";
  r.last_prompted_ts = "2027-01-01T10:00:00Z";
  r.remind_after_ts = "2026-12-31T00:00:00Z";
  r.acked_ts = "2026-01-01T00:00:00Z";
  r.consecutive_failures = 3;
  // This is 2^32 - 1, which a signed 32-bit integer cannot hold, so a narrowing conversion on the
  // way through JSON would show.
  r.recovered_aborts = 4294967295u;
  r.last_failure_ts = "2026-06-01T00:00:00Z";
  // A quote needs escaping in JSON and the last letter is two bytes of UTF-8; both must come back
  // unchanged.
  r.last_failure_reason = "quote \" and caf\xC3\xA9";
  // The timestamps are carried as text. A value that is no time at all must survive a change that
  // does not concern it, so nothing may parse and drop it.
  r.next_retry_after_ts = "not a time at all";
  return r;
}

// A document whose other features' members sit before and after sync.
std::string document_with(const SyncSettings& record) {
  // The null sync member is replaced where it stands, which keeps the order theme, sync, hooks.
  // The result is dereferenced at once, so the record passed in must be one that renders.
  return *render_sync_document(R"({"theme":"dark","sync":null,"hooks":{"a":[1,2.5,"x"]}})", record);
}

std::vector<std::string> top_level_keys(const std::string& document) {
  // ordered_json keeps members in the order of the text. The default nlohmann::json would sort
  // them into hooks, sync, theme and hide a reordering.
  const Json parsed = Json::parse(document);
  std::vector<std::string> keys;
  for (auto it = parsed.begin(); it != parsed.end(); ++it) keys.push_back(it.key());
  return keys;
}

struct RecordCase {
  const char* name;
  SyncChoice choice;
  SyncSettings before;
  SyncSettings expected;
};

TEST_F(RecordTest, EachChoiceCarriesEverythingElseThrough) {
  const SyncSettings full = full_record();
  SyncSettings declined = full;
  declined.state = SyncState::Declined;
  SyncSettings deferred = full;
  deferred.state = SyncState::RemindLater;
  // NOW plus twelve hours is 17:18:30.700; rounding would give 17:18:31, cutting gives 17:18:30.
  deferred.remind_after_ts = "2027-01-02T17:18:30Z";  // now + 12 h, the fraction dropped
  SyncSettings acked = full;
  // Choosing Enable only stamps acked_ts. The state and the remote stay as they were, because
  // turning sync on is the job of enable_sync, which gets the URL.
  acked.acked_ts = "2027-01-02T05:18:30Z";
  SyncSettings deferred_before = full;
  deferred_before.state = SyncState::RemindLater;
  SyncSettings acked_deferred = deferred_before;
  acked_deferred.acked_ts = "2027-01-02T05:18:30Z";

  const RecordCase cases[] = {
      {"decline", Decline, full, declined},
      {"remind later", Remind, full, deferred},
      {"enable acknowledges, the state stays", Enable, full, acked},
      {"enable in remind-later", Enable, deferred_before, acked_deferred},
  };
  for (const RecordCase& c : cases) {
    // The file is written afresh for each row, so no row builds on the result of the one before.
    write_all(file(), document_with(c.before));
    auto recorded = record_sync_choice(c.choice, NOW);
    ASSERT_TRUE(test::ok(recorded)) << c.name;
    EXPECT_EQ(*recorded, c.expected) << c.name;
    EXPECT_EQ(load_sync_settings(), c.expected) << c.name;
    const std::string after = read_all(file());
    EXPECT_EQ(top_level_keys(after), (std::vector<std::string>{"theme", "sync", "hooks"}))
        << c.name;
    EXPECT_EQ(Json::parse(after)["hooks"], Json::parse(R"({"a":[1,2.5,"x"]})")) << c.name;
    // Comparing the whole text is stricter than the parsed checks above: it also catches changes
    // in spacing or number format outside sync.
    EXPECT_EQ(after, document_with(c.expected)) << c.name << ": only sync changes";
  }
}

TEST_F(RecordTest, RemindLaterIsTwelveHoursAcrossDaysAndYears) {
  // The rows cross a year end, a leap day and the epoch. For example, 2028-02-28 at 12:00 plus
  // twelve hours is 2028-02-29T00:00:00Z, and the 999 ms in the first row must not push the result
  // to 08:00:01.
  const std::pair<system_clock::time_point, const char*> cases[] = {
      {sys_days{year{2026} / December / 31} + hours{20} + milliseconds{999},
       "2027-01-01T08:00:00Z"},
      {sys_days{year{2028} / February / 28} + hours{12}, "2028-02-29T00:00:00Z"},
      {sys_days{year{1970} / January / 1}, "1970-01-01T12:00:00Z"},
  };
  for (const auto& [now, expected] : cases) {
    auto recorded = record_sync_choice(Remind, now);
    ASSERT_TRUE(test::ok(recorded));
    EXPECT_EQ(recorded->remind_after_ts, expected);
    // Ties SYNC_REMIND_DELAY to the literal times in the table, so changing the constant alone
    // fails here.
    EXPECT_EQ(recorded->remind_after_ts, now_text(now + SYNC_REMIND_DELAY));
    // The two checks pin the boundary: one second before the stored time the offer is not due, and
    // at exactly that time it is.
    EXPECT_FALSE(should_offer(*recorded, now_text(now + hours{12} - seconds{1})));
    EXPECT_TRUE(should_offer(*recorded, now_text(now + hours{12})));
  }
}

TEST_F(RecordTest, WithoutSettingsTheFileHoldsSyncAlone) {
  auto recorded = record_sync_choice(Decline, NOW);
  ASSERT_TRUE(test::ok(recorded));
  SyncSettings declined;
  declined.state = SyncState::Declined;
  EXPECT_EQ(*recorded, declined);
  // With no earlier file, the result must equal rendering into an empty document.
  EXPECT_EQ(read_all(file()), *render_sync_document("", declined));
}

TEST_F(RecordTest, AFailedSaveIsReportedAndChangesNothing) {
  // A directory where the file should be: the write cannot replace it.
  fs::create_directories(file() / "inside");
  for (SyncChoice choice : {Enable, Decline, Remind}) {
    auto recorded = record_sync_choice(choice, NOW);
    ASSERT_FALSE(recorded.has_value());
    // The error has to name the file, so that a user can tell what could not be written.
    EXPECT_THAT(recorded.error().context, ::testing::HasSubstr("settings.json"));
  }
  EXPECT_FALSE(enable_sync("git@h:p").has_value());
  EXPECT_FALSE(reset_sync().has_value());
  // The child directory is still there, so no failed save cleared the path to make room for its
  // file.
  EXPECT_TRUE(fs::is_directory(file() / "inside"));
}

TEST_F(RecordTest, RemindLaterForAGivenDelay) {
  write_all(file(), document_with(full_record()));
  auto recorded = remind_sync_later(NOW, seconds{90});
  ASSERT_TRUE(test::ok(recorded));
  SyncSettings expected = full_record();
  expected.state = SyncState::RemindLater;
  // 05:18:30.700 plus 90 seconds is 05:20:00.700, stored without the fraction.
  expected.remind_after_ts = "2027-01-02T05:20:00Z";
  EXPECT_EQ(*recorded, expected);
  // This call starts from the record the previous one stored. A zero delay stores the present
  // second, and since the boundary is inclusive the offer is due immediately.
  recorded = remind_sync_later(NOW, seconds{0});
  ASSERT_TRUE(test::ok(recorded));
  EXPECT_EQ(recorded->remind_after_ts, "2027-01-02T05:18:30Z");
  EXPECT_TRUE(should_offer(*recorded, now_text(NOW))) << "due at once";
}

TEST_F(RecordTest, EnableAndReset) {
  write_all(file(), document_with(full_record()));
  auto enabled = enable_sync("https://github.com/me/qel-agent-storage.git");
  ASSERT_TRUE(test::ok(enabled));
  SyncSettings expected = full_record();
  expected.state = SyncState::Enabled;
  expected.remote_url = "https://github.com/me/qel-agent-storage.git";
  EXPECT_EQ(*enabled, expected);
  EXPECT_EQ(load_sync_settings(), expected);

  // The byte C3 opens a two-byte UTF-8 sequence that never ends, so the record cannot be written
  // as JSON. The reload after it shows that the earlier remote is still stored.
  EXPECT_FALSE(enable_sync("caf\xC3").has_value()) << "not UTF-8: nothing written";
  EXPECT_EQ(load_sync_settings(), expected);

  auto reset = reset_sync();
  ASSERT_TRUE(test::ok(reset));
  EXPECT_EQ(*reset, SyncSettings{});
  // Reset clears the record, remote included, but keeps the members around it.
  EXPECT_EQ(read_all(file()), document_with(SyncSettings{}));
}

// Accepted are https and ssh URLs with both a host and a path, and the USER@HOST:PATH form, where
// the user is required and no slash may come before the colon. A user or port alone is no host,
// the scheme is matched in lower case, and spaces, control characters and broken UTF-8 are
// refused. A leading dash is refused too, since a command line would read such a value as an
// option.
TEST(IsGitRemoteUrl, Table) {
  const std::pair<std::string, bool> cases[] = {
      {"https://github.com/me/qel-agent-storage.git", true},
      {"https://github.com/me/qel-agent-storage", true},
      {"https://user@host.example:8443/a", true},
      {"ssh://git@github.com/me/qel-agent-storage.git", true},
      {"ssh://git@github.com:22/me/repo.git", true},
      {"ssh://host/repo", true},
      {"git@github.com:me/qel-agent-storage.git", true},
      {"me@host:repo", true},
      {"git@host:/srv/repo.git", true},
      {"https://h/caf\xC3\xA9", true},
      {"", false},
      {"http://github.com/me/repo.git", false},
      {"git://github.com/me/repo.git", false},
      {"file:///srv/repo.git", false},
      {"/srv/repo.git", false},
      {"../repo", false},
      {"github.com:me/repo.git", false},
      {"C:\\repos\\qel", false},
      {"https://", false},
      {"https://github.com", false},
      {"https://github.com/", false},
      {"https:///path", false},
      {"https://user@/path", false},
      {"https://:443/path", false},
      {"HTTPS://github.com/me/repo", false},
      {"ssh://", false},
      {"git@github.com:", false},
      {"git@:repo", false},
      {"@host:repo", false},
      {"git@host/x:repo", false},
      {"host:path@x", false},
      {"git@github.com:me/repo name", false},
      {" https://github.com/me/repo", false},
      {"https://github.com/me/repo\n", false},
      {"https://github.com/me/\x7Frepo", false},
      {"https://h/caf\xC3", false},
      {"-uhttps://github.com/x", false},
      {"-oProxyCommand=x@host:path", false},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(is_git_remote_url(url), expected) << url;
}

}  // namespace
}  // namespace qel
