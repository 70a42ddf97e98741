#pragma once
// A thin owner of SQLite connections and statements: positional binds, columns read by name or
// position with their types checked, and a cache of prepared statements keyed by their SQL text.
// Errors carry SQLite's own message unchanged.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/try.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace orvane::sqlite {

struct Null {};
// A parameter or column value whose type is known only at run time.
using Value = std::variant<Null, std::int64_t, double, std::string>;

class Db;

class Stmt {
public:
    Stmt() = default;
    Stmt(Stmt&& o) noexcept;
    Stmt& operator=(Stmt&& o) noexcept;
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    ~Stmt();

    int parameter_count() const;
    Status bind(int i, Null);
    Status bind(int i, std::nullopt_t) { return bind(i, Null{}); }
    Status bind(int i, std::int64_t v);
    Status bind(int i, int v) { return bind(i, static_cast<std::int64_t>(v)); }
    Status bind(int i, bool v) { return bind(i, static_cast<std::int64_t>(v ? 1 : 0)); }
    Status bind(int i, double v);
    Status bind(int i, std::string_view v);
    Status bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
    Status bind(int i, const char* v) { return bind(i, std::string_view(v)); }
    Status bind(int i, const Value& v);
    template <class T>
    Status bind(int i, const std::optional<T>& v) {
        if (!v) return bind(i, Null{});
        return bind(i, *v);
    }
    // Binds every parameter in order; their number must equal the statement's.
    template <class... A>
    Status bind_all(const A&... args) {
        TRY(check_count(static_cast<int>(sizeof...(A))));
        int i = 0;
        Status s;
        ((s = s ? bind(++i, args) : s), ...);
        return s;
    }
    Status bind_values(const std::vector<Value>& values);

    // One step: true when a row is ready, false when the statement is done.
    Result<bool> step();
    // Runs a statement that must not give rows; the number of rows it changed.
    Result<std::int64_t> run();

    int column_count() const;
    // The position of a column by its name.
    Result<int> index(std::string_view name);
    bool is_null(int i) const;
    Status read(int i, std::int64_t& out) const;
    Status read(int i, bool& out) const;
    Status read(int i, double& out) const;
    Status read(int i, std::string& out) const;
    Status read(int i, Value& out) const;
    template <class T>
    Status read(int i, std::optional<T>& out) const {
        if (is_null(i)) {
            out.reset();
            return {};
        }
        T v{};
        TRY(read(i, v));
        out = std::move(v);
        return {};
    }

    sqlite3_stmt* raw() const;

private:
    friend class Db;
    struct Slot;
    Stmt(Db* db, Slot* slot, std::unique_ptr<Slot> own);
    Status check_count(int given) const;
    Status type_error(int i, const char* wanted) const;
    void release();

    Db* db_ = nullptr;
    Slot* slot_ = nullptr;
    std::unique_ptr<Slot> own_;
};

// Reads the columns of the current row into fields; after the first failure the rest are skipped
// and status() gives that failure.
class Row {
public:
    explicit Row(Stmt& st) : st_(st) {}
    template <class T>
    Row& get(std::string_view name, T& out) {
        if (!status_) return *this;
        auto i = st_.index(name);
        if (!i) {
            status_ = std::unexpected(std::move(i.error()));
            return *this;
        }
        status_ = st_.read(*i, out);
        return *this;
    }
    template <class T>
    Row& at(int i, T& out) {
        if (status_) status_ = st_.read(i, out);
        return *this;
    }
    Status status() { return std::move(status_); }

private:
    Stmt& st_;
    Status status_;
};

struct OpenOptions {
    bool create = true;
    bool uri = true;
    // The caller serialises all use of the connection.
    bool no_mutex = true;
};

class Db {
public:
    static Result<Db> open(const std::string& path, const OpenOptions& how = {});
    Db(Db&& o) noexcept;
    Db& operator=(Db&& o) noexcept;
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;
    ~Db();

    // Runs a script statement by statement, stopping at the first failure.
    Status exec(const std::string& script);
    // Prepares exactly one statement, finalized when the handle ends.
    Result<Stmt> prepare(std::string_view sql);
    // Takes the prepared statement for this text from the cache (preparing it on first use); it is
    // reset and returned when the handle ends. A text in use already gets a statement of its own.
    Result<Stmt> cached(std::string_view sql);

    bool in_transaction() const;
    std::int64_t changes() const;
    std::string message() const;
    sqlite3* raw() const { return db_; }

    // Runs a statement for its effect; the number of changed rows.
    template <class... A>
    Result<std::int64_t> run(std::string_view sql, const A&... args) {
        auto st = TRY(cached(sql));
        TRY(st.bind_all(args...));
        return st.run();
    }

    // The first row read by `read` (a callable taking Stmt& and giving a Result), none without rows.
    template <class F, class... A>
    auto first(std::string_view sql, F&& read, const A&... args)
        -> Result<std::optional<typename std::invoke_result_t<F&, Stmt&>::value_type>> {
        auto st = TRY(cached(sql));
        TRY(st.bind_all(args...));
        if (!TRY(st.step())) return std::nullopt;
        return TRY(read(st));
    }

    // Like first, but no row is an error.
    template <class F, class... A>
    auto one(std::string_view sql, F&& read, const A&... args)
        -> Result<typename std::invoke_result_t<F&, Stmt&>::value_type> {
        auto row = TRY(first(sql, read, args...));
        if (!row) return fail(no_rows());
        return std::move(*row);
    }

    // Every row, in the order the statement gives them.
    template <class F, class... A>
    auto all(std::string_view sql, F&& read, const A&... args)
        -> Result<std::vector<typename std::invoke_result_t<F&, Stmt&>::value_type>> {
        auto st = TRY(cached(sql));
        TRY(st.bind_all(args...));
        std::vector<typename std::invoke_result_t<F&, Stmt&>::value_type> out;
        while (TRY(st.step())) out.push_back(TRY(read(st)));
        return out;
    }

    // The first column of the first row; none without rows.
    template <class T, class... A>
    Result<std::optional<T>> value(std::string_view sql, const A&... args) {
        return first(sql, column0<T>, args...);
    }
    // The first column of the first row, which must exist (aggregates and EXISTS always give one).
    template <class T, class... A>
    Result<T> one_value(std::string_view sql, const A&... args) {
        return one(sql, column0<T>, args...);
    }

    // BEGIN IMMEDIATE, the body, COMMIT. When the body or the commit fails and a transaction is
    // still open, it is rolled back (a failure of the rollback is ignored) and the first error given.
    // The write lock is taken at the start, where the busy timeout applies: a transaction that read
    // first would take it on its first write, where SQLite answers "database is locked" at once if
    // another connection of the file (a reader, a checkpoint) holds it for a moment.
    // BEGIN and COMMIT come from the statement cache: a store begins and commits often.
    template <class F>
    auto transaction(F&& body) -> std::invoke_result_t<F&> {
        TRY(run("BEGIN IMMEDIATE"));
        auto r = body();
        if (!r) {
            rollback();
            return r;
        }
        if (auto c = run("COMMIT"); !c) {
            rollback();
            return std::unexpected(std::move(c.error()));
        }
        return r;
    }

    // BEGIN (deferred), the body's reads, COMMIT, each from the statement cache: the reads see one
    // snapshot and take the database's read locks once, where each statement on its own would take
    // and drop them again. When the commit fails the transaction is rolled back, and the body's
    // error, if any, is given rather than the commit's.
    template <class F>
    auto reading(F&& body) -> std::invoke_result_t<F&> {
        TRY(run("BEGIN"));
        auto r = body();
        if (auto c = run("COMMIT"); !c) {
            rollback();
            if (r) return std::unexpected(std::move(c.error()));
        }
        return r;
    }
    void rollback();

    template <class T>
    static Result<T> column0(Stmt& st) {
        T v{};
        TRY(st.read(0, v));
        return v;
    }
    // The first two columns as a pair.
    template <class A, class B>
    static Result<std::pair<A, B>> columns01(Stmt& st) {
        std::pair<A, B> p;
        TRY(st.read(0, p.first));
        TRY(st.read(1, p.second));
        return p;
    }
    static std::string no_rows();

private:
    friend class Stmt;
    explicit Db(sqlite3* db);
    void close();

    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    sqlite3* db_ = nullptr;
    std::unordered_map<std::string, std::unique_ptr<Stmt::Slot>, Hash, std::equal_to<>> cache_;
};

}  // namespace orvane::sqlite
