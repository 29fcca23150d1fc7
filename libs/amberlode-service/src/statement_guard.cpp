#include <amberlode/statement_guard.h>

#include <sqlite3.h>

#include <fmt/format.h>

#include <array>
#include <cctype>

namespace amberlode {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view sv(const char* s) { return s ? std::string_view(s) : std::string_view(); }

// SQLite refuses direct edits of its schema table on its own (defensive mode keeps it so); the
// authorizer still sees the nested edits that every CREATE/DROP makes, so they pass here.
bool is_schema_table(std::string_view t) {
  return iequals(t, "sqlite_master") || iequals(t, "sqlite_schema") ||
         iequals(t, "sqlite_temp_master") || iequals(t, "sqlite_temp_schema");
}
bool is_sequence_table(std::string_view t) { return iequals(t, "sqlite_sequence"); }
bool is_system_table(std::string_view t) {
  return t.size() >= 11 && iequals(t.substr(0, 11), "_amberlode_");
}

// Introspection PRAGMAs: any level, with or without an argument.
constexpr std::array<std::string_view, 10> kIntrospection = {
    "table_info",  "table_xinfo",      "table_list",        "index_list",      "index_info",
    "index_xinfo", "foreign_key_list", "foreign_key_check", "integrity_check", "quick_check"};
// State that may be read (no argument) at any level.
constexpr std::array<std::string_view, 18> kReadable = {
    "application_id", "user_version",   "data_version",   "schema_version", "encoding",
    "foreign_keys",   "freelist_count", "page_count",     "page_size",      "journal_mode",
    "synchronous",    "busy_timeout",   "collation_list", "function_list",  "module_list",
    "pragma_list",    "database_list",  "compile_options"};
// State that a Write or Admin grant may also set.
constexpr std::array<std::string_view, 2> kSettable = {"application_id", "user_version"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view name) {
  for (auto item : list) {
    if (iequals(item, name)) return true;
  }
  return false;
}

constexpr std::string_view kWriteDenied = "Write operations not allowed with Read permission";
constexpr std::string_view kDdlDenied = "DDL operations require Admin permission";
constexpr std::string_view kSystemDenied = "System tables cannot be changed by clients";
constexpr std::string_view kAttachDenied = "Attaching or detaching database files is not allowed";
constexpr std::string_view kTransactionDenied =
    "Transaction control is only available through a Transaction request";

template <std::size_t N>
const RefusedName* find_refused(const std::array<RefusedName, N>& list, std::string_view name) {
  for (const RefusedName& item : list) {
    if (iequals(item.name, name)) return &item;
  }
  return nullptr;
}

}  // namespace

int guard_authorize(void* user, int code, const char* a1, const char* a2, const char* db,
                    const char*) {
  return static_cast<StatementGuard*>(user)->authorize(code, a1, a2, db);
}

void StatementGuard::install(sqlite3* db) {
  present_modules_.clear();
  sqlite3_stmt* list = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT name FROM pragma_module_list", -1, &list, nullptr) ==
      SQLITE_OK) {
    while (sqlite3_step(list) == SQLITE_ROW) {
      const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(list, 0));
      if (const RefusedName* refused = find_refused(kRefusedModules, sv(name))) {
        present_modules_.push_back(refused->name);
      }
    }
  }
  sqlite3_finalize(list);
  sqlite3_set_authorizer(db, guard_authorize, this);
}

StatementGuard::ClientScope::ClientScope(StatementGuard& guard, PermissionLevel level,
                                         bool savepoints)
    : guard_(guard) {
  guard_.client_ = true;
  guard_.level_ = level;
  guard_.savepoints_ = savepoints;
  guard_.denial_.clear();
}

StatementGuard::ClientScope::~ClientScope() {
  guard_.client_ = false;
  guard_.preparing_ = false;
}

void StatementGuard::begin_prepare() {
  preparing_ = true;
  table_ddl_seen_ = false;
  denial_.clear();
}

int StatementGuard::deny(std::string_view reason) {
  if (denial_.empty()) denial_ = std::string(reason);
  return SQLITE_DENY;
}

int StatementGuard::authorize(int code, const char* a1, const char* a2, const char* db) {
  if (!client_) return SQLITE_OK;
  const bool admin = level_ == PermissionLevel::Admin;
  const bool read = level_ == PermissionLevel::Read;

  if (!preparing_ && admin) {
    // Work SQLite does while running an Admin's statement: VACUUM copies the database through
    // a temporary "vacuum_db" inside a transaction of its own.
    if (code == SQLITE_TRANSACTION) return SQLITE_OK;
    if (sv(db) == "vacuum_db") return SQLITE_OK;
  }

  std::string_view table;
  bool table_ddl = false;
  switch (code) {
    case SQLITE_SELECT:
    case SQLITE_RECURSIVE:
      return SQLITE_OK;

    case SQLITE_FUNCTION:
      if (find_refused(kRefusedFunctions, sv(a2))) {
        return deny(fmt::format("Function {}() is not allowed", sv(a2)));
      }
      return SQLITE_OK;

    case SQLITE_READ:
      // A module's eponymous table, read as a table or called as a table-valued function.
      for (std::string_view module : present_modules_) {
        if (iequals(module, sv(a1))) {
          return deny(fmt::format("Virtual table module {} is not allowed", module));
        }
      }
      return SQLITE_OK;

    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
      table = sv(a1);
      if (is_schema_table(table)) return SQLITE_OK;
      // DROP/ALTER of an AUTOINCREMENT table tidies sqlite_sequence in the same compile.
      if (is_sequence_table(table)) {
        return admin && table_ddl_seen_ ? SQLITE_OK : deny(kSystemDenied);
      }
      if (is_system_table(table)) return deny(kSystemDenied);
      if (read) return deny(kWriteDenied);
      return SQLITE_OK;

    case SQLITE_CREATE_TABLE:
    case SQLITE_CREATE_TEMP_TABLE:
    case SQLITE_DROP_TABLE:
    case SQLITE_DROP_TEMP_TABLE:
    case SQLITE_CREATE_VTABLE:
      if (find_refused(kRefusedModules, sv(a2))) {
        return deny(fmt::format("Virtual table module {} is not allowed", sv(a2)));
      }
      table = sv(a1);
      table_ddl = true;
      break;
    case SQLITE_DROP_VTABLE:
      table = sv(a1);
      table_ddl = true;
      break;
    case SQLITE_ALTER_TABLE:
      table = sv(a2);
      table_ddl = true;
      break;
    case SQLITE_CREATE_INDEX:
    case SQLITE_CREATE_TEMP_INDEX:
    case SQLITE_DROP_INDEX:
    case SQLITE_DROP_TEMP_INDEX:
    case SQLITE_CREATE_TRIGGER:
    case SQLITE_CREATE_TEMP_TRIGGER:
    case SQLITE_DROP_TRIGGER:
    case SQLITE_DROP_TEMP_TRIGGER:
      table = sv(a2);
      break;
    case SQLITE_CREATE_VIEW:
    case SQLITE_CREATE_TEMP_VIEW:
    case SQLITE_DROP_VIEW:
    case SQLITE_DROP_TEMP_VIEW:
    case SQLITE_REINDEX:
      table = sv(a1);
      break;

    case SQLITE_ANALYZE:
      return read ? deny(kWriteDenied) : SQLITE_OK;

    case SQLITE_PRAGMA: {
      std::string_view name = sv(a1);
      bool has_arg = a2 != nullptr;
      if (listed(kIntrospection, name)) return SQLITE_OK;
      if (!has_arg && listed(kReadable, name)) return SQLITE_OK;
      if (has_arg && !read && listed(kSettable, name)) return SQLITE_OK;
      return deny(fmt::format("PRAGMA {} is not allowed", name));
    }

    case SQLITE_TRANSACTION:
      return deny(kTransactionDenied);
    case SQLITE_SAVEPOINT:
      return savepoints_ ? SQLITE_OK : deny(kTransactionDenied);

    case SQLITE_ATTACH:
      // Never from a client, whatever the file name: a bound parameter or an expression reaches
      // here as null, and even an in-memory attachment would stay on the shared connection and
      // use up its attach slots. The one attachment let through is the unnamed scratch database
      // that an Admin's VACUUM attaches while it runs (not while client SQL compiles).
      if (!preparing_ && admin && a1 != nullptr && *a1 == '\0') return SQLITE_OK;
      return deny(kAttachDenied);
    case SQLITE_DETACH:
      return deny(kAttachDenied);

    default:
      return deny("Statement not allowed");
  }

  // Schema changes.
  if (!admin) return deny(kDdlDenied);
  if (is_system_table(table)) return deny(kSystemDenied);
  if (is_sequence_table(table)) {
    // Made by SQLite for the first AUTOINCREMENT table of a CREATE TABLE.
    return table_ddl_seen_ ? SQLITE_OK : deny(kSystemDenied);
  }
  if (table_ddl) table_ddl_seen_ = true;
  return SQLITE_OK;
}

bool StatementGuard::check_compiled(sqlite3_stmt* stmt) {
  if (!client_ || level_ == PermissionLevel::Admin || stmt == nullptr) return true;
  std::string_view text = sv(sqlite3_sql(stmt));
  std::size_t i = 0;
  while (i < text.size() && (std::isspace(static_cast<unsigned char>(text[i])) || text[i] == ';')) {
    ++i;
  }
  std::size_t end = i;
  while (end < text.size() && std::isalpha(static_cast<unsigned char>(text[end]))) ++end;
  std::string_view keyword = text.substr(i, end - i);
  if (iequals(keyword, "VACUUM") || iequals(keyword, "REINDEX")) {
    deny(kDdlDenied);
    return false;
  }
  return true;
}

}  // namespace amberlode
