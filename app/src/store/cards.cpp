// Cards on agents' messages: which one of a thread is open, closing one by a person's answer, and
// withdrawing one by its agent.
#include "base/text.hpp"
#include "store/inner.hpp"

namespace orvane::store {

namespace {

struct CardColumns {
    std::int64_t n = 0;
    std::optional<std::string> card;
    std::optional<std::string> options;
};

Result<CardColumns> read_card_columns(sqlite::Stmt& st) {
    CardColumns c;
    TRY(sqlite::Row(st).at(0, c.n).at(1, c.card).at(2, c.options).status());
    return c;
}

// The card offers a "close" answer whose label, trimmed of white space, is exactly the choice.
bool closes_with(const boost::json::value& card, std::string_view choice) {
    const auto* o = card.if_object();
    if (!o) return false;
    const auto* type = o->if_contains("type");
    const auto* options = o->if_contains("options");
    if (!type || !type->is_string() || type->get_string() != "options" || !options || !options->is_array())
        return false;
    for (const auto& option : options->get_array()) {
        const auto* opt = option.if_object();
        if (!opt) continue;
        const auto* label = opt->if_contains("label");
        const auto* action = opt->if_contains("action");
        if (!label || !label->is_string() || !action || !action->is_string() || action->get_string() != "close")
            continue;
        std::string_view text(label->get_string().data(), label->get_string().size());
        if (text::trim(text) == choice) return true;
    }
    return false;
}

}  // namespace

Result<std::optional<PendingCard>> Store::pending_card(std::int64_t thread) {
    return locked([&](Inner& in, Notices&) {
        // One read transaction for its reads: a message post asks first, on the event loop.
        return in.db.reading([&]() -> Result<std::optional<PendingCard>> {
            if (TRY(in.is_archived(thread))) return std::nullopt;
            auto by_card = TRY(in.db.first("SELECT n, card, options FROM entries WHERE thread = ? AND kind = "
                                           "'message' AND card IS NOT NULL ORDER BY n DESC LIMIT 1",
                                           read_card_columns, thread));
            auto by_options = TRY(in.db.first("SELECT n, card, options FROM entries WHERE thread = ? AND kind = "
                                              "'message' AND options IS NOT NULL ORDER BY n DESC LIMIT 1",
                                              read_card_columns, thread));
            // The newest of the two; the same message counts as its card row.
            std::optional<CardColumns> newest = by_card;
            if (by_options && (!newest || by_options->n > newest->n)) newest = by_options;
            if (!newest) return std::nullopt;
            if (TRY(in.db.value<std::int64_t>("SELECT 1 FROM entries WHERE thread = ? AND kind = 'message' AND "
                                              "author_kind = 'person' AND n > ? LIMIT 1",
                                              thread, newest->n)))
                return std::nullopt;
            if (TRY(in.db.value<std::int64_t>("SELECT 1 FROM closed_cards WHERE thread = ? AND n = ?", thread,
                                              newest->n)))
                return std::nullopt;
            auto card = card_from_columns(newest->card, newest->options);
            if (!card) return std::nullopt;
            auto message =
                TRY(in.db.first("SELECT * FROM merged WHERE thread = ? AND n = ?", read_message, thread, newest->n));
            if (!message) return std::nullopt;
            return PendingCard{std::move(*message), std::move(*card)};
        });
    });
}

Result<std::map<std::int64_t, PendingCard>> Store::pending_cards(const std::vector<std::int64_t>& threads) {
    std::string list = "[";
    for (std::size_t i = 0; i < threads.size(); ++i) {
        if (i) list += ',';
        list += std::to_string(threads[i]);
    }
    list += ']';
    struct Open {
        std::int64_t thread = 0;
        MessageRow message;
        CardColumns columns;
    };
    auto read = [](sqlite::Stmt& st) -> Result<Open> {
        Open o;
        TRY(sqlite::Row(st).get("thread", o.thread).get("card", o.columns.card).get("options", o.columns.options).status());
        o.message = TRY(read_message(st));
        return o;
    };
    // pending_card's reads for every asked thread in one statement: the newest message with a card
    // or options (each looked up in its own index) of a thread not archived, with no person's
    // message after it, not closed. The two checks name `e` so that they run only for a thread
    // that has such a message.
    static const std::string sql =
        "WITH c AS MATERIALIZED (SELECT a.value AS thread, MAX(COALESCE((SELECT x.n FROM entries x WHERE x.thread ="
        " a.value AND x.kind = 'message' AND x.card IS NOT NULL ORDER BY x.n DESC LIMIT 1), -1), COALESCE((SELECT x.n"
        " FROM entries x WHERE x.thread = a.value AND x.kind = 'message' AND x.options IS NOT NULL ORDER BY x.n DESC"
        " LIMIT 1), -1)) AS n FROM (SELECT DISTINCT value FROM json_each(?)) a)"
        " SELECT c.thread AS thread, e.card AS card, e.options AS options, m.* FROM c"
        " JOIN threads t ON t.id = c.thread AND (t.archived_at IS NULL OR t.archived_at = 0)"
        " JOIN entries e ON e.thread = c.thread AND e.n = c.n"
        " JOIN merged m ON m.thread = c.thread AND m.n = c.n"
        " WHERE NOT EXISTS (SELECT 1 FROM entries p WHERE p.thread = e.thread AND p.kind = 'message' AND p.author_kind"
        " = 'person' AND p.n > e.n)"
        " AND NOT EXISTS (SELECT 1 FROM closed_cards k WHERE k.thread = e.thread AND k.n = e.n)";
    auto rows = TRY(locked([&](Inner& in, Notices&) { return in.db.all(sql, read, list); }));
    std::map<std::int64_t, PendingCard> out;
    for (auto& row : rows) {
        auto card = card_from_columns(row.columns.card, row.columns.options);
        if (!card) continue;
        out.emplace(row.thread, PendingCard{std::move(row.message), std::move(*card)});
    }
    return out;
}

Result<bool> Store::close_card(std::string_view viewer, std::int64_t thread, std::int64_t n, std::string_view choice) {
    return locked([&](Inner& in, Notices& out) -> Result<bool> {
        enum class Outcome { NotOpen, ClosedBefore, Closed };
        bool turn_rewritten = false;
        std::string author;
        // Every answer but Closed has written nothing, so ending the transaction with a commit is the same
        // as rolling it back.
        auto outcome = TRY(in.db.transaction([&]() -> Result<Outcome> {
            auto columns = TRY(in.db.first("SELECT card, options FROM entries WHERE thread = ? AND n = ? AND kind = "
                                           "'message'",
                                           [](sqlite::Stmt& st) -> Result<CardColumns> {
                                               CardColumns c;
                                               TRY(sqlite::Row(st).at(0, c.card).at(1, c.options).status());
                                               return c;
                                           },
                                           thread, n));
            if (!columns) return Outcome::NotOpen;
            auto card = card_from_columns(columns->card, columns->options);
            // Answers that reply to the agent, and text cards, are not closed here.
            if (!card || !closes_with(*card, choice)) return Outcome::NotOpen;
            if (TRY(in.db.value<std::int64_t>("SELECT 1 FROM closed_cards WHERE thread = ? AND n = ?", thread, n)))
                return Outcome::ClosedBefore;
            struct Newest {
                std::int64_t n;
                std::string author;
                std::int64_t at;
            };
            auto newest = TRY(in.db.first(
                "SELECT n, author, at FROM entries WHERE thread = ? AND kind = 'message' AND (card IS NOT NULL OR "
                "options IS NOT NULL) ORDER BY n DESC LIMIT 1",
                [](sqlite::Stmt& st) -> Result<Newest> {
                    Newest x;
                    TRY(sqlite::Row(st).at(0, x.n).at(1, x.author).at(2, x.at).status());
                    return x;
                },
                thread));
            if (!newest || newest->n != n) return Outcome::NotOpen;  // a newer card replaced it
            if (TRY(in.db.one_value<bool>("SELECT EXISTS(SELECT 1 FROM entries WHERE thread = ? AND kind = 'message' AND "
                                          "author_kind = 'person' AND n > ?)",
                                          thread, n)))
                return Outcome::NotOpen;  // a person has written since
            auto running = TRY(in.db.value<bool>("SELECT ended_at IS NULL FROM turns WHERE session_key = ? ORDER BY "
                                                 "rowid DESC LIMIT 1",
                                                 newest->author));
            if (running && *running) return Outcome::NotOpen;
            TRY(in.db.run("INSERT INTO closed_cards (thread, n, viewer, at) VALUES (?, ?, ?, ?)", thread, n, viewer,
                          now_ms()));
            // The author's latest turn, when it ended waiting on a person about this card, now reads as
            // finished, with the person's choice as its need.
            auto changed = TRY(in.db.run(
                "UPDATE turns SET declared = 'final', need = ?5, wait_seconds = NULL\n"
                "                 WHERE id = (SELECT id FROM turns WHERE session_key = ?1 ORDER BY rowid DESC LIMIT 1)\n"
                "                   AND declared IN ('block', 'need_help', 'need_human', 'need_decision') AND ended_at "
                "IS NOT NULL\n"
                "                   AND ((about_thread = ?2 AND about_n = ?3) OR (about_n IS NULL AND thread = ?2 AND "
                "started_at <= ?4))",
                newest->author, thread, n, newest->at, "用户选择「" + std::string(choice) + "」"));
            turn_rewritten = changed > 0;
            author = newest->author;
            return Outcome::Closed;
        }));
        if (outcome != Outcome::Closed) return outcome == Outcome::ClosedBefore;
        if (turn_rewritten) out.emplace_back(Change::Session{author});
        out.emplace_back(Change::Thread{thread, {}});
        return true;
    });
}

Result<bool> Store::withdraw_card(std::string_view author, std::int64_t thread, std::string_view ts) {
    return locked([&](Inner& in, Notices& out) -> Result<bool> {
        auto n = TRY(in.db.value<std::int64_t>("SELECT n FROM entries WHERE thread = ? AND ts = ? AND kind = 'message' AND "
                                               "author_kind = 'agent' AND author = ? AND (card IS NOT NULL OR options "
                                               "IS NOT NULL)",
                                               thread, ts, author));
        if (!n) return false;
        TRY(in.db.run("INSERT OR IGNORE INTO closed_cards (thread, n, viewer, at) VALUES (?, ?, ?, ?)", thread, *n,
                      author, now_ms()));
        out.emplace_back(Change::Thread{thread, {}});
        return true;
    });
}

}  // namespace orvane::store
