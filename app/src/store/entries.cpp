// The entries of chat threads: messages and their edits.
#include "base/json.hpp"
#include "store/inner.hpp"

namespace orvane::store {

namespace {

// Stored JSON is read leniently: a column that does not parse counts as empty or absent.
template <class T, class Read>
std::vector<T> list_column(const std::optional<std::string>& text, Read read) {
    if (!text) return {};
    auto list = read(*text);
    return list ? std::move(*list) : std::vector<T>{};
}

std::optional<boost::json::value> value_column(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto v = json::parse(*text);
    return v ? std::optional<boost::json::value>(std::move(*v)) : std::nullopt;
}

std::optional<std::string> json_or_null(const std::optional<boost::json::value>& v) {
    return v ? std::optional<std::string>(json::write(*v)) : std::nullopt;
}

}  // namespace

Result<EntryRow> read_entry(sqlite::Stmt& st) {
    EntryRow e;
    std::string kind, author_kind;
    std::optional<std::string> attachments, quotes, options, card;
    TRY(sqlite::Row(st)
            .get("thread", e.thread)
            .get("n", e.n)
            .get("kind", kind)
            .get("target", e.target)
            .get("ts", e.ts)
            .get("author_kind", author_kind)
            .get("author", e.author)
            .get("text", e.text)
            .get("attachments", attachments)
            .get("quotes", quotes)
            .get("declared", e.declared)
            .get("client", e.client)
            .get("profile", e.profile)
            .get("options", options)
            .get("card", card)
            .get("at", e.at)
            .status());
    e.kind = entry_kind_from_column(kind);
    e.author_kind = author_kind_from_column(author_kind);
    e.attachments = list_column<Attachment>(attachments, attachments_from_text);
    e.quotes = list_column<Quote>(quotes, quotes_from_text);
    e.options = value_column(options);
    e.card = value_column(card);
    return e;
}

Status insert_entry(sqlite::Db& db, const EntryRow& e) {
    std::optional<std::string> attachments, quotes;
    if (!e.attachments.empty()) attachments = to_text(e.attachments);
    if (!e.quotes.empty()) quotes = to_text(e.quotes);
    TRY(db.run("INSERT INTO entries (thread, n, kind, target, ts, author_kind, author, text, attachments, quotes, "
               "declared, client, profile, options, card, at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
               e.thread, e.n, word(e.kind), e.target, e.ts, word(e.author_kind), e.author, e.text, attachments, quotes,
               e.declared, e.client, e.profile, json_or_null(e.options), json_or_null(e.card), e.at));
    return {};
}

}  // namespace orvane::store
