// The SQLite authorizer behind the keyword checks: it enforces, statement by statement, what an
// operator's grant means (Read never writes, only Admin changes the schema), keeps clients away
// from the system tables, other database files, non-allow-listed PRAGMAs and transaction control.
// One guard per connection; touch it only while holding that connection's mutex.
#pragma once

#include <amberlode/arbitration.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace amberlode {

// A SQL function or virtual-table module that no client statement may use, whatever its grant,
// and why. Every function and module the linked SQLite offers was looked at; these reach memory,
// files, pages or pointers, or the connection's own statements (shared by every operator). Names
// the linked library lacks are listed too, so that a library offering them finds them refused.
struct RefusedName {
  std::string_view name;
  std::string_view reason;
};

inline constexpr std::array<RefusedName, 8> kRefusedFunctions = {{
    {"fts3_tokenizer", "reads and replaces tokenizer pointers"},
    {"load_extension", "loads code from a file"},
    {"fts5", "hands out a pointer to the full-text engine"},
    {"rtreenode", "decodes raw r-tree node pages"},
    {"rtreedepth", "decodes raw r-tree node pages"},
    {"readfile", "reads files"},
    {"writefile", "writes files"},
    {"edit", "runs an editor"},
}};

inline constexpr std::array<RefusedName, 8> kRefusedModules = {{
    {"dbstat", "reads the pages of every table"},
    {"sqlite_stmt", "lists the connection's statements, other operators' included"},
    {"sqlite_dbpage", "reads and writes raw pages"},
    {"sqlite_dbdata", "reads raw pages"},
    {"sqlite_dbptr", "reads raw pages"},
    {"fsdir", "lists and reads files"},
    {"zipfile", "reads and writes files"},
    {"carray", "reads memory through a pointer"},
}};

class StatementGuard {
 public:
  // Registers the authorizer on `db` and notes which refused modules it offers. The guard must
  // outlive the connection's use.
  void install(sqlite3* db);

  // While a ClientScope lives, statements are checked against `level`; otherwise they are the
  // service's own and pass. `savepoints` allows SAVEPOINT/RELEASE (inside a Transaction request).
  class ClientScope {
   public:
    ClientScope(StatementGuard& guard, PermissionLevel level, bool savepoints);
    ~ClientScope();
    ClientScope(const ClientScope&) = delete;
    ClientScope& operator=(const ClientScope&) = delete;

   private:
    StatementGuard& guard_;
  };

  // Marks a compile of client SQL (as opposed to work SQLite does while a statement runs).
  void begin_prepare();
  void end_prepare() { preparing_ = false; }

  // Statements that SQLite compiles without consulting the authorizer (bare VACUUM or REINDEX)
  // are judged here by their leading keyword. Gives false and records a reason when refused.
  bool check_compiled(sqlite3_stmt* stmt);

  // Why the last client statement was refused; empty when nothing was refused.
  const std::string& denial() const { return denial_; }
  void clear_denial() { denial_.clear(); }

 private:
  friend int guard_authorize(void*, int, const char*, const char*, const char*, const char*);
  int authorize(int code, const char* a1, const char* a2, const char* db);
  int deny(std::string_view reason);

  bool client_ = false;
  PermissionLevel level_ = PermissionLevel::Read;
  bool savepoints_ = false;
  bool preparing_ = false;
  bool table_ddl_seen_ = false;  // a CREATE/DROP/ALTER TABLE in this compile
  // Refused modules that this connection offers: only their names are refused as tables, so a
  // table of a client's that happens to bear the name of an absent module stays readable.
  std::vector<std::string_view> present_modules_;
  std::string denial_;
};

}  // namespace amberlode
