#include "base/sqlite.hpp"

#include <sqlite3.h>

#include <cctype>
#include <mutex>
#include <set>
#include <string_view>

namespace orvane::sqlite {

struct Stmt::Slot {
    sqlite3_stmt* st = nullptr;
    bool busy = false;
    // Column names, read once; compared by length first, so lookups stay cheap.
    std::vector<std::string> names;
    // Where the next lookup by name starts when no two columns share a name (otherwise the first
    // of a name is found): after the column found last, as readers mostly go in the columns' order.
    bool unique = false;
    int next = 0;
};

namespace {

// More cached texts than this means callers build texts at run time; the idle ones are dropped.
constexpr std::size_t max_cached = 512;

const char* type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "integer";
        case SQLITE_FLOAT: return "real";
        case SQLITE_TEXT: return "text";
        case SQLITE_BLOB: return "blob";
        default: return "null";
    }
}

bool only_space(const char* p) {
    // Blanks and SQL comments may follow the statement; anything else is a second statement.
    while (*p) {
        if (std::isspace(static_cast<unsigned char>(*p))) {
            ++p;
        } else if (p[0] == '-' && p[1] == '-') {
            while (*p && *p != '\n') ++p;
        } else if (p[0] == '/' && p[1] == '*') {
            p += 2;
            while (*p && !(p[0] == '*' && p[1] == '/')) ++p;
            if (*p) p += 2;
        } else if (*p == ';') {
            ++p;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

// ---- Stmt

Stmt::Stmt(Db* db, Slot* slot, std::unique_ptr<Slot> own) : db_(db), slot_(slot), own_(std::move(own)) {}

Stmt::Stmt(Stmt&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), slot_(std::exchange(o.slot_, nullptr)), own_(std::move(o.own_)) {}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
    if (this != &o) {
        release();
        db_ = std::exchange(o.db_, nullptr);
        slot_ = std::exchange(o.slot_, nullptr);
        own_ = std::move(o.own_);
    }
    return *this;
}

Stmt::~Stmt() { release(); }

void Stmt::release() {
    if (!slot_) return;
    if (own_) {
        sqlite3_finalize(own_->st);
        own_.reset();
    } else {
        sqlite3_reset(slot_->st);
        sqlite3_clear_bindings(slot_->st);
        slot_->busy = false;
    }
    slot_ = nullptr;
}

sqlite3_stmt* Stmt::raw() const { return slot_ ? slot_->st : nullptr; }

int Stmt::parameter_count() const { return sqlite3_bind_parameter_count(raw()); }

Status Stmt::check_count(int given) const {
    int needed = parameter_count();
    if (given == needed) return {};
    return fail("wrong number of parameters: given " + std::to_string(given) + ", the statement takes " +
                std::to_string(needed));
}

#define ORVANE_SQLITE_BIND(call)                        \
    do {                                                \
        if ((call) != SQLITE_OK) return fail(db_->message()); \
        return {};                                      \
    } while (0)

Status Stmt::bind(int i, Null) { ORVANE_SQLITE_BIND(sqlite3_bind_null(raw(), i)); }
Status Stmt::bind(int i, std::int64_t v) { ORVANE_SQLITE_BIND(sqlite3_bind_int64(raw(), i, v)); }
Status Stmt::bind(int i, double v) { ORVANE_SQLITE_BIND(sqlite3_bind_double(raw(), i, v)); }
Status Stmt::bind(int i, std::string_view v) {
    ORVANE_SQLITE_BIND(sqlite3_bind_text64(raw(), i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

#undef ORVANE_SQLITE_BIND

Status Stmt::bind(int i, const Value& v) {
    return std::visit([&](const auto& x) { return bind(i, x); }, v);
}

Status Stmt::bind_values(const std::vector<Value>& values) {
    TRY(check_count(static_cast<int>(values.size())));
    for (std::size_t i = 0; i < values.size(); ++i) TRY(bind(static_cast<int>(i) + 1, values[i]));
    return {};
}

Result<bool> Stmt::step() {
    int rc = sqlite3_step(raw());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(db_->message());
}

Result<std::int64_t> Stmt::run() {
    if (TRY(step())) return fail("a statement run for its effect gave rows");
    return db_->changes();
}

int Stmt::column_count() const { return sqlite3_column_count(raw()); }

Result<int> Stmt::index(std::string_view name) {
    int n = column_count();
    auto& names = slot_->names;
    if (static_cast<int>(names.size()) != n) {
        names.clear();
        for (int i = 0; i < n; ++i) {
            const char* c = sqlite3_column_name(raw(), i);
            names.emplace_back(c ? c : "");
        }
        slot_->unique = std::set<std::string_view>(names.begin(), names.end()).size() == names.size();
        slot_->next = 0;
    }
    const int from = slot_->unique && slot_->next < n ? slot_->next : 0;
    for (int k = 0, i = from; k < n; ++k, i = i + 1 < n ? i + 1 : 0)
        if (names[static_cast<std::size_t>(i)] == name) {
            slot_->next = i + 1;
            return i;
        }
    return fail("no column named " + std::string(name));
}

bool Stmt::is_null(int i) const { return sqlite3_column_type(raw(), i) == SQLITE_NULL; }

Status Stmt::type_error(int i, const char* wanted) const {
    const char* name = sqlite3_column_name(raw(), i);
    return fail("column " + std::string(name ? name : "?") + " (index " + std::to_string(i) + ") holds " +
                type_name(sqlite3_column_type(raw(), i)) + ", not " + wanted);
}

Status Stmt::read(int i, std::int64_t& out) const {
    if (sqlite3_column_type(raw(), i) != SQLITE_INTEGER) return type_error(i, "an integer");
    out = sqlite3_column_int64(raw(), i);
    return {};
}

Status Stmt::read(int i, bool& out) const {
    std::int64_t v = 0;
    TRY(read(i, v));
    out = v != 0;
    return {};
}

Status Stmt::read(int i, double& out) const {
    int type = sqlite3_column_type(raw(), i);
    if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return type_error(i, "a number");
    out = sqlite3_column_double(raw(), i);
    return {};
}

Status Stmt::read(int i, std::string& out) const {
    if (sqlite3_column_type(raw(), i) != SQLITE_TEXT) return type_error(i, "text");
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(raw(), i));
    out.assign(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(raw(), i)));
    return {};
}

Status Stmt::read(int i, Value& out) const {
    switch (sqlite3_column_type(raw(), i)) {
        case SQLITE_NULL: out = Null{}; return {};
        case SQLITE_INTEGER: out = static_cast<std::int64_t>(sqlite3_column_int64(raw(), i)); return {};
        case SQLITE_FLOAT: out = sqlite3_column_double(raw(), i); return {};
        case SQLITE_TEXT: {
            std::string s;
            TRY(read(i, s));
            out = std::move(s);
            return {};
        }
        default: return type_error(i, "a null, number or text");
    }
}

// ---- Db

Db::Db(sqlite3* db) : db_(db) {}

Db::Db(Db&& o) noexcept : db_(std::exchange(o.db_, nullptr)), cache_(std::move(o.cache_)) {}

Db& Db::operator=(Db&& o) noexcept {
    if (this != &o) {
        close();
        db_ = std::exchange(o.db_, nullptr);
        cache_ = std::move(o.cache_);
    }
    return *this;
}

Db::~Db() { close(); }

void Db::close() {
    for (auto& [sql, slot] : cache_) sqlite3_finalize(slot->st);
    cache_.clear();
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
}

Result<Db> Db::open(const std::string& path, const OpenOptions& how) {
    // Memory statistics take a global mutex on every allocation; nothing here reads them. The call
    // only counts before SQLite initialises (otherwise it is refused, harmlessly).
    static std::once_flag configured;
    std::call_once(configured, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
    int flags = SQLITE_OPEN_READWRITE;
    if (how.create) flags |= SQLITE_OPEN_CREATE;
    if (how.uri) flags |= SQLITE_OPEN_URI;
    if (how.no_mutex) flags |= SQLITE_OPEN_NOMUTEX;
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    if (rc != SQLITE_OK) {
        std::string message = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
        sqlite3_close_v2(raw);
        return fail(std::move(message));
    }
    sqlite3_extended_result_codes(raw, 1);
    return Db(raw);
}

std::string Db::message() const { return db_ ? sqlite3_errmsg(db_) : "no database connection"; }

std::string Db::no_rows() { return "query returned no rows"; }

bool Db::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

std::int64_t Db::changes() const { return sqlite3_changes64(db_); }

Status Db::exec(const std::string& script) {
    char* err = nullptr;
    if (sqlite3_exec(db_, script.c_str(), nullptr, nullptr, &err) == SQLITE_OK) return {};
    std::string message = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    return fail(std::move(message));
}

void Db::rollback() {
    if (in_transaction()) (void)exec("ROLLBACK");
}

Result<Stmt> Db::prepare(std::string_view sql) {
    auto own = std::make_unique<Stmt::Slot>();
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &own->st, &tail);
    if (rc != SQLITE_OK) return fail(message());
    if (!own->st) return fail("no statement in the text");
    // sqlite3_prepare stops at the end of the first statement; a second one is a caller's mistake.
    std::string rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
    if (!only_space(rest.c_str())) {
        sqlite3_finalize(own->st);
        return fail("more than one statement in the text");
    }
    Stmt::Slot* slot = own.get();
    return Stmt(this, slot, std::move(own));
}

Result<Stmt> Db::cached(std::string_view sql) {
    auto it = cache_.find(sql);
    if (it != cache_.end()) {
        if (it->second->busy) return prepare(sql);
        it->second->busy = true;
        return Stmt(this, it->second.get(), nullptr);
    }
    auto fresh = TRY(prepare(sql));
    if (cache_.size() >= max_cached) std::erase_if(cache_, [](const auto& kv) {
        if (kv.second->busy) return false;
        sqlite3_finalize(kv.second->st);
        return true;
    });
    auto slot = std::move(fresh.own_);
    slot->busy = true;
    Stmt::Slot* raw = slot.get();
    fresh.slot_ = nullptr;
    cache_.emplace(std::string(sql), std::move(slot));
    return Stmt(this, raw, nullptr);
}

}  // namespace orvane::sqlite
